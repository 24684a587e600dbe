# The statistics from R against values computed here from first principles: site mode from
# the genotype matrix, branch mode from ape's distances between the tips of each tree.

stat_ts <- function(seed = 31, finite_sites = TRUE) {
  ts_simulate(samples = 16, length = 2e4, recombination_rate = 2e-8, mutation_rate = 5e-8,
              seed = seed, finite_sites = finite_sites, discrete_genome = finite_sites)
}

# Per site, the allele counts within a set of sample columns.
allele_counts <- function(g, cols) {
  lapply(seq_len(nrow(g)), function(i) {
    n_alleles <- length(attr(g, "alleles")[[i]])
    tabulate(g[i, cols] + 1L, nbins = n_alleles)
  })
}

naive_diversity <- function(g, cols, breaks) {
  n <- length(cols)
  per_site <- vapply(allele_counts(g, cols), function(x) sum(x * (n - x)) / (n * (n - 1)), 0)
  w <- findInterval(attr(g, "positions"), breaks)
  vapply(seq_len(length(breaks) - 1L), function(j) sum(per_site[w == j]), 0)
}

naive_divergence <- function(g, a, b, breaks) {
  ca <- allele_counts(g, a)
  cb <- allele_counts(g, b)
  per_site <- mapply(function(x, y) sum(x * (length(b) - y)) / (length(a) * length(b)), ca, cb)
  w <- findInterval(attr(g, "positions"), breaks)
  vapply(seq_len(length(breaks) - 1L), function(j) sum(per_site[w == j]), 0)
}

naive_segsites <- function(g, cols, breaks) {
  per_site <- vapply(allele_counts(g, cols), function(x) sum(x > 0) - 1, 0)
  w <- findInterval(attr(g, "positions"), breaks)
  vapply(seq_len(length(breaks) - 1L), function(j) sum(per_site[w == j]), 0)
}

test_that("site statistics equal their values from the genotype matrix", {
  for (seed in c(31, 32, 33)) {
    ts <- stat_ts(seed)
    g <- ts_genotype_matrix(ts)
    L <- ts_sequence_length(ts)
    breaks <- c(0, sort(sample(seq_len(L - 1), 4)), L)
    a <- 0:7
    b <- 8:15
    sets <- list(a = a, b = b)
    div <- ts_diversity(ts, sets, windows = breaks, span_normalise = FALSE)
    expect_equal(unname(div[, "a"]), naive_diversity(g, a + 1L, breaks))
    expect_equal(unname(div[, "b"]), naive_diversity(g, b + 1L, breaks))
    expect_equal(dimnames(div)$set, c("a", "b"))
    expect_equal(nrow(div), 5L)
    d <- ts_divergence(ts, sets, windows = breaks, span_normalise = FALSE)
    expect_equal(colnames(d), "a:b")
    expect_equal(unname(d[, 1]), naive_divergence(g, a + 1L, b + 1L, breaks))
    s <- ts_segregating_sites(ts, sets, windows = breaks, span_normalise = FALSE)
    expect_equal(unname(s[, "a"]), naive_segsites(g, a + 1L, breaks))
    # Span normalisation divides by the window lengths.
    expect_equal(ts_diversity(ts, sets, windows = breaks), div / diff(breaks))
    # Fst from its parts; Tajima's D from pi and S.
    fst <- ts_fst(ts, sets, windows = breaks)
    expect_equal(unname(fst[, 1]), 1 - (unname(div[, "a"]) + unname(div[, "b"])) / 2 / unname(d[, 1]))
    td <- ts_tajimas_d(ts, list(all = 0:15))
    n <- 16
    pi <- naive_diversity(g, 1:16, c(0, L))
    S <- naive_segsites(g, 1:16, c(0, L))
    a1 <- sum(1 / 1:(n - 1)); a2 <- sum(1 / (1:(n - 1))^2)
    b1 <- (n + 1) / (3 * (n - 1)); b2 <- 2 * (n^2 + n + 3) / (9 * n * (n - 1))
    c1 <- b1 - 1 / a1; c2 <- b2 - (n + 2) / (a1 * n) + a2 / a1^2
    expect_equal(td[1, 1], (pi - S / a1) / sqrt(c1 / a1 * S + c2 / (a1^2 + a2) * S * (S - 1)))
  }
})

test_that("branch divergence is the mean distance between the sets' tips in each tree", {
  skip_if_not_installed("ape")
  ts <- stat_ts(41, finite_sites = FALSE)
  sets <- list(a = 0:5, b = 6:15)
  d <- ts_divergence(ts, sets, windows = "trees", mode = "branch")
  for (index in seq_len(ts_num_trees(ts)) - 1L) {
    cd <- ape::cophenetic.phylo(ts_tree_phylo(ts, index, precision = 17))
    want <- mean(cd[paste0("n", sets$a), paste0("n", sets$b)])
    expect_equal(d[index + 1L, 1], want, tolerance = 1e-9)
  }
})

test_that("every statistic has its shape, and threads change nothing", {
  ts <- stat_ts(51)
  sets <- list(a = 0:3, b = 4:7, c = 8:11, d = 12:15)
  W <- seq(0, ts_sequence_length(ts), length.out = 9)
  for (mode in c("site", "branch", "node")) {
    one <- ts_diversity(ts, sets, windows = W, mode = mode, threads = 1)
    for (threads in c(2, 3, 0)) {
      many <- ts_diversity(ts, sets, windows = W, mode = mode, threads = threads)
      expect_equal(many, one, tolerance = 1e-12)
    }
    if (mode == "node") {
      expect_equal(dim(one), c(8L, ts_num_nodes(ts), 4L))
    } else {
      expect_equal(dim(one), c(8L, 4L))
    }
  }
  expect_equal(ncol(ts_divergence(ts, sets)), 6L)
  expect_equal(colnames(ts_f2(ts, sets, indexes = list(c("a", "b")))), "a:b")
  expect_equal(colnames(ts_f3(ts, sets[1:3])), "a:b:c")
  expect_equal(colnames(ts_f4(ts, sets)), "a:b:c:d")
  expect_equal(dim(ts_genetic_relatedness(ts, sets, centre = FALSE)), c(1L, 6L))
  expect_equal(nrow(ts_diversity(ts, windows = "trees")), ts_num_trees(ts))
  expect_equal(nrow(ts_diversity(ts, windows = "sites")), ts_num_sites(ts))
  # Divergence of a set with itself is its diversity.
  expect_equal(unname(ts_divergence(ts, sets, indexes = list(c(1, 1)))[, 1]),
               unname(ts_diversity(ts, sets)[, 1]))
})

test_that("threads accept and refuse the same windows", {
  ts <- stat_ts(61)
  L <- ts_sequence_length(ts)
  sets <- list(0:3, 4:7)
  for (threads in c(1, 2, 7)) {
    for (W in list(c(L / 4, L / 2, L), c(0, L / 4, L / 2), c(0, L / 2, L / 4, L))) {
      expect_error(ts_diversity(ts, sets, windows = W, threads = threads), "RMX_ERR_BAD_WINDOWS")
      expect_error(ts_divergence(ts, sets, windows = W, threads = threads), "RMX_ERR_BAD_WINDOWS")
    }
    expect_equal(ts_diversity(ts, sets, windows = c(0, L / 4, L / 2, L), threads = threads),
                 ts_diversity(ts, sets, windows = c(0, L / 4, L / 2, L), threads = 1),
                 tolerance = 1e-12)
  }
})

test_that("statistic arguments are checked", {
  ts <- stat_ts(61)
  cases <- list(
    list(quote(ts_diversity(ts, mode = "tree")), "`mode` must be one of"),
    list(quote(ts_diversity(ts, list(integer(0)))), "sample set 1 must be a non-empty"),
    list(quote(ts_diversity(ts, windows = c(0, 5))), "RMX_ERR_BAD_WINDOWS"),
    list(quote(ts_diversity(ts, threads = -1)), "`threads` must be a whole number"),
    list(quote(ts_divergence(ts, list(0:3))), "comparing sets needs at least two"),
    list(quote(ts_f3(ts, list(0:3, 4:7))), "give `indexes`, or exactly 3"),
    list(quote(ts_f2(ts, list(0:3, 4:7), indexes = list(c(1, 3)))), "each index tuple must hold 2"),
    list(quote(ts_diversity(ts, list(c(0, 0)))), "RMX_ERR_DUPLICATE_SAMPLE"),
    list(quote(ts_diversity(ts, span_normalise = NA)), "`span_normalise` must be TRUE or FALSE")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]])
  }
})

test_that("the genotype matrix and VCF output agree", {
  ts <- ts_simulate(samples = 6, length = 5e3, mutation_rate = 2e-7, seed = 71,
                    discrete_genome = TRUE, finite_sites = TRUE)
  g <- ts_genotype_matrix(ts)
  expect_equal(dim(g), c(ts_num_sites(ts), 6L))
  expect_equal(colnames(g), paste0("n", 0:5))
  expect_type(g, "integer")
  sub <- ts_genotype_matrix(ts, nodes = c(3, 1))
  expect_equal(unname(sub), unname(g[, c(4, 2)]), ignore_attr = TRUE)
  expect_error(ts_genotype_matrix(ts, nodes = c(1, NA)), "`nodes` must be NULL")
  file <- tempfile(fileext = ".vcf")
  expect_identical(ts_write_vcf(ts, file, haploid = TRUE), file)
  lines <- readLines(file)
  body <- lines[!startsWith(lines, "#")]
  expect_length(body, nrow(g))
  fields <- strsplit(body, "\t", fixed = TRUE)
  expect_equal(as.numeric(vapply(fields, `[`, "", 2)), attr(g, "positions") + 1)
  gt <- t(vapply(fields, function(f) as.integer(f[10:15]), integer(6)))
  expect_equal(unname(gt), unname(g), ignore_attr = TRUE)
  expect_error(ts_write_vcf(ts, file, contig = ""), "`contig` must be")
  expect_error(ts_write_vcf(ts, file, type = "x"), "`type` must be")
  expect_error(ts_write_vcf(ts, file, threads = -1), "`threads` must be")
})

test_that("simulated individuals give diploid VCF, colliding sites move unless strict", {
  ts <- ts_simulate(samples = 10, ploidy = 2, length = 2e3, ne = 1e3, mutation_rate = 2e-5,
                    seed = 72)
  g <- ts_genotype_matrix(ts)
  file <- tempfile(fileext = ".vcf")
  on.exit(unlink(file))
  said <- tryCatch(ts_write_vcf(ts, file), message = conditionMessage)
  moved <- as.numeric(sub(" sites moved.*", "", said))
  expect_gt(moved, 0)
  lines <- readLines(file)
  expect_true(paste0("##ramix_moved_sites=", moved,
                     " sites moved to the next free position, their own being taken") %in% lines)
  header <- strsplit(lines[startsWith(lines, "#CHROM")], "\t", fixed = TRUE)[[1]]
  expect_equal(header[10:14], paste0("ind", 0:4))
  fields <- strsplit(lines[!startsWith(lines, "#")], "\t", fixed = TRUE)
  positions <- as.numeric(vapply(fields, `[`, "", 2))
  expect_true(all(diff(positions) > 0))
  # Individual i holds sample genomes 2i and 2i + 1, phased in that order.
  gt <- t(vapply(fields, function(f) f[10:14], character(5)))
  want <- matrix(paste(g[, c(1, 3, 5, 7, 9)], g[, c(2, 4, 6, 8, 10)], sep = "|"), ncol = 5)
  expect_equal(unname(gt), want)
  before <- readLines(file)
  expect_error(ts_write_vcf(ts, file, strict_positions = TRUE), "after rounding")
  expect_identical(readLines(file), before)
  expect_error(ts_simulate(samples = 9, ploidy = 2), "`ploidy` must be")
  expect_equal(ts_num_individuals(ts), 5)
  expect_equal(ts_num_individuals(ts_simulate(samples = 6, seed = 1, ploidy = 3)), 2)
})

test_that("R and `ramix stats` give the same numbers", {
  tool <- Sys.getenv("RAMIX_TOOL")
  skip_if(tool == "" || !file.exists(tool), "the command-line tool is not at hand")
  ts <- stat_ts(81)
  file <- tempfile(fileext = ".trees")
  ts_dump(ts, file)
  sets <- list(set0 = 0:7, set1 = 8:15)
  L <- ts_sequence_length(ts)
  W <- L * (0:6) / 6
  for (mode in c("site", "branch")) {
    out <- system2(tool, c("stats", file, "diversity", "--windows", "6", "--sets", "'0-7;8-15'",
                           "--mode", mode), stdout = TRUE)
    got <- utils::read.delim(text = out)
    want <- ts_diversity(ts, sets, windows = W, mode = mode)
    expect_equal(as.matrix(got[, c("set0", "set1")]), unname(want), ignore_attr = TRUE,
                 tolerance = 1e-12)
    out <- system2(tool, c("stats", file, "fst", "--windows", "6", "--sets", "'0-7;8-15'",
                           "--mode", mode), stdout = TRUE)
    got <- utils::read.delim(text = out)
    want <- ts_fst(ts, sets, windows = W, mode = mode)
    expect_equal(got[["set0.set1"]], unname(want[, 1]), tolerance = 1e-12)
    # The joint spectrum: the tool's cell "i,j" is the R array's [window, i + 1, j + 1].
    out <- system2(tool, c("stats", file, "afs", "--windows", "6", "--sets", "'0-7;8-15'",
                           "--mode", mode, "--polarised"), stdout = TRUE)
    got <- utils::read.delim(text = out, check.names = FALSE)
    want <- ts_afs(ts, sets, windows = W, mode = mode, polarised = TRUE)
    expect_equal(names(got)[3:5], c("0,0", "0,1", "0,2"))
    expect_equal(as.matrix(got[, -(1:2)]), matrix(aperm(want, c(1, 3, 2)), nrow = 6),
                 ignore_attr = TRUE, tolerance = 1e-12)
  }
})

test_that("ts_afs counts derived alleles per copy number, as the genotype matrix does", {
  ts <- ts_simulate(samples = 10, length = 2e4, mutation_rate = 5e-8, seed = 91,
                    recombination_rate = 1e-8)
  g <- ts_genotype_matrix(ts)
  L <- ts_sequence_length(ts)
  breaks <- c(0, L / 3, L)
  afs <- ts_afs(ts, windows = breaks, polarised = TRUE, span_normalise = FALSE)
  expect_equal(dim(afs), c(2L, 11L))
  w <- findInterval(attr(g, "positions"), breaks)
  for (j in 1:2) {
    derived <- rowSums(g[w == j, , drop = FALSE] > 0)
    want <- tabulate(derived + 1L, nbins = 11L)
    want[1] <- 0
    expect_equal(unname(afs[j, -1]), want[-1])
  }
  # Threads split the windows, each share starting from the tree at its first breakpoint.
  for (mode in c("site", "branch")) {
    one <- ts_afs(ts, list(0:4, 5:9), windows = "trees", mode = mode, threads = 1)
    expect_equal(ts_afs(ts, list(0:4, 5:9), windows = "trees", mode = mode, threads = 3), one,
                 tolerance = 1e-12)
  }
  two <- ts_afs(ts, list(0:4, 5:9), polarised = TRUE, span_normalise = FALSE)
  expect_equal(unname(dim(two)), c(1L, 6L, 6L))
  expect_equal(sum(two[1, , ]) - two[1, 1, 1], sum(afs[, -1]))
})

# Mean over pairs of members (distinct ones within a set) of the sites where they differ.
naive_divergence_matrix <- function(g, sets, breaks) {
  w <- findInterval(attr(g, "positions"), breaks)
  k <- length(sets)
  out <- array(0, c(length(breaks) - 1L, k, k))
  for (j in seq_len(length(breaks) - 1L)) {
    rows <- g[w == j, , drop = FALSE]
    for (a in seq_len(k)) {
      for (b in seq_len(k)) {
        pairs <- expand.grid(u = sets[[a]] + 1L, v = sets[[b]] + 1L)
        pairs <- pairs[pairs$u != pairs$v, , drop = FALSE]
        if (nrow(pairs) > 0L) {
          out[j, a, b] <- mean(mapply(function(u, v) sum(rows[, u] != rows[, v]), pairs$u,
                                      pairs$v))
        }
      }
    }
  }
  out
}

test_that("ts_divergence_matrix counts differing sites between members, as the genotypes do", {
  for (seed in c(101, 102)) {
    ts <- stat_ts(seed)
    g <- ts_genotype_matrix(ts)
    L <- ts_sequence_length(ts)
    breaks <- c(0, sort(sample(seq_len(L - 1), 3)), L)
    sets <- list(a = c(0, 3, 5), b = 6:12, c = 15, d = c(1, 2, 4))
    got <- ts_divergence_matrix(ts, sets, windows = breaks, span_normalise = FALSE)
    expect_equal(dim(got), c(4L, 4L, 4L))
    expect_equal(dimnames(got)[[2]], names(sets))
    expect_equal(unname(got), naive_divergence_matrix(g, sets, breaks))
    expect_equal(ts_divergence_matrix(ts, sets, windows = breaks), got / diff(breaks))
    # Every sample its own set by default: the pairwise differences, 0 on the diagonal.
    each <- ts_divergence_matrix(ts, span_normalise = FALSE)
    expect_equal(dimnames(each)[[2]], paste0("n", 0:15))
    expect_equal(unname(each[1, , ]),
                 outer(1:16, 1:16, Vectorize(function(u, v) sum(g[, u] != g[, v]))))
  }
})

test_that("branch divergence matrix: mean tip distances in each tree; threads change nothing", {
  skip_if_not_installed("ape")
  ts <- stat_ts(103, finite_sites = FALSE)
  sets <- list(a = 0:4, b = 5:11, c = 12:15)
  m <- ts_divergence_matrix(ts, sets, windows = "trees", mode = "branch")
  for (index in unique(c(0L, ts_num_trees(ts) %/% 2L, ts_num_trees(ts) - 1L))) {
    cd <- ape::cophenetic.phylo(ts_tree_phylo(ts, index, precision = 17))
    for (a in names(sets)) {
      for (b in names(sets)) {
        d <- cd[paste0("n", sets[[a]]), paste0("n", sets[[b]])]
        want <- if (a == b) sum(d) / (length(d) - nrow(d)) else mean(d)
        expect_equal(m[index + 1L, a, b], want, tolerance = 1e-9)
      }
    }
  }
  # The same numbers as the engine's divergence and diversity.
  expect_equal(unname(m[, "a", "b"]), unname(ts_divergence(ts, sets[1:2], windows = "trees",
                                                           mode = "branch")[, 1]))
  expect_equal(unname(m[, "c", "c"]), unname(ts_diversity(ts, sets[3], windows = "trees",
                                                          mode = "branch")[, 1]))
  for (threads in c(2, 5)) {
    expect_equal(ts_divergence_matrix(ts, sets, windows = "trees", mode = "branch",
                                      threads = threads), m, tolerance = 1e-12)
  }
  expect_error(ts_divergence_matrix(ts, list(0:3, 3:5)), "RMX_ERR_DUPLICATE_SAMPLE")
  expect_error(ts_divergence_matrix(ts, mode = "node"), "`mode` must be one of")
})

test_that("ts_pair_coalescence_counts bins each pair at its common ancestor's time", {
  skip_if_not_installed("ape")
  ts <- stat_ts(104, finite_sites = FALSE)
  L <- ts_sequence_length(ts)
  sets <- list(a = 0:6, b = 7:15)
  tb <- c(0, 2000, 8000, 20000, Inf)
  got <- ts_pair_coalescence_counts(ts, sets, time_breaks = tb, span_normalise = FALSE)
  expect_equal(dim(got), c(1L, 3L, 4L))
  expect_equal(dimnames(got)$pair, c("a:a", "a:b", "b:b"))
  bp <- ts_breakpoints(ts)
  want <- array(0, c(3L, 4L))
  for (index in seq_len(ts_num_trees(ts)) - 1L) {
    # Samples are at time 0: their common ancestor is half their distance back.
    t_mrca <- ape::cophenetic.phylo(ts_tree_phylo(ts, index, precision = 17)) / 2
    span <- bp[index + 2L] - bp[index + 1L]
    blocks <- list(c("a", "a"), c("a", "b"), c("b", "b"))
    for (p in 1:3) {
      x <- paste0("n", sets[[blocks[[p]][1]]])
      y <- paste0("n", sets[[blocks[[p]][2]]])
      times <- t_mrca[x, y]
      if (blocks[[p]][1] == blocks[[p]][2]) times <- times[upper.tri(times)]
      want[p, ] <- want[p, ] + span * tabulate(findInterval(times, tb), nbins = 4L)
    }
  }
  expect_equal(unname(got[1, , ]), want, tolerance = 1e-9)
  # One bin per node by default: every pair is counted once wherever it coalesces.
  per_node <- ts_pair_coalescence_counts(ts, windows = c(0, L / 2, L), pair_normalise = TRUE)
  expect_equal(dim(per_node), c(2L, 1L, ts_num_nodes(ts)))
  expect_equal(unname(apply(per_node, 1, sum)), c(1, 1), tolerance = 1e-12)
  # Bins by hand: all nodes in bin 0 but the samples, left out.
  by_hand <- rep(0L, ts_num_nodes(ts))
  by_hand[ts_samples(ts) + 1L] <- NA
  one <- ts_pair_coalescence_counts(ts, bins = by_hand, span_normalise = FALSE)
  expect_equal(unname(one[1, 1, 1]), 16 * 15 / 2 * L, tolerance = 1e-12)
  expect_error(ts_pair_coalescence_counts(ts, bins = 1:3), "`bins` must hold")
  # Absurd sizes are refused before anything is allocated.
  expect_error(ts_pair_coalescence_counts(ts, bins = rep(1e9, ts_num_nodes(ts))),
               "more than 10^8 cells", fixed = TRUE)
  expect_error(ts_afs(ts, rep(list(0:15), 7)), "more than 10^8 cells", fixed = TRUE)
  expect_error(ts_pair_coalescence_counts(ts, time_breaks = c(5, 1)), "`time_breaks` must")
  expect_error(ts_pair_coalescence_counts(ts, windows = c(0, L / 2)), "RMX_ERR_BAD_WINDOWS")
  expect_error(ts_pair_coalescence_counts(ts, list(0:3, 3:5)), "RMX_ERR_DUPLICATE_SAMPLE")
})
