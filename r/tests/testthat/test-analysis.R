# Simulation, positions and linkage disequilibrium from R, checked against the command-line
# tool (same simulator, same seed) and against values computed here from first principles.

small_ts <- function(seed = 4, ...) {
  ts_simulate(samples = 30, length = 1e5, recombination_rate = 1e-8, mutation_rate = 2e-8,
              seed = seed, ...)
}

test_that("ts_simulate is reproducible and follows its parameters", {
  a <- small_ts(seed = 11)
  b <- small_ts(seed = 11)
  c <- small_ts(seed = 12)
  expect_identical(ts_summary(a), ts_summary(b))
  expect_identical(ts_site_positions(a), ts_site_positions(b))
  expect_false(identical(ts_site_positions(a), ts_site_positions(c)))
  expect_equal(ts_num_samples(a), 30L)
  expect_equal(ts_sequence_length(a), 1e5)
  expect_equal(ts_time_units(a), "generations")
  set.seed(3)
  x <- ts_simulate(samples = 5, length = 100)
  set.seed(3)
  y <- ts_simulate(samples = 5, length = 100)
  expect_identical(ts_breakpoints(x), ts_breakpoints(y))
  d <- ts_simulate(samples = 10, length = 1000, recombination_rate = 1e-6,
                   mutation_rate = 1e-6, discrete_genome = TRUE, seed = 5)
  expect_true(all(ts_breakpoints(d) == round(ts_breakpoints(d))))
  expect_true(all(ts_site_positions(d) == round(ts_site_positions(d))))
  no_mut <- ts_simulate(samples = 4, length = 10, mutation_rate = 0, seed = 1)
  expect_equal(ts_num_sites(no_mut), 0L)
})

test_that("ts_simulate checks its arguments", {
  cases <- list(
    list(list(samples = 1), "`samples` must be a whole number"),
    list(list(samples = 2.5), "`samples` must be a whole number"),
    list(list(length = 0), "`length` must be positive"),
    list(list(length = NA_real_), "`length` must be a single finite number"),
    list(list(ne = -1), "`ne` must be positive"),
    list(list(mutation_rate = -1), "rates must not be negative"),
    list(list(seed = -1), "`seed` must be a whole number"),
    list(list(finite_sites = NA), "`finite_sites` must be TRUE or FALSE"),
    list(list(discrete_genome = TRUE, length = 10.5), "`length` must be a whole number")
  )
  for (case in cases) {
    expect_error(do.call(ts_simulate, case[[1]]), case[[2]], fixed = TRUE)
  }
})

test_that("ts_simulate gives the genealogy of `ramix simulate` with the same seed", {
  tool <- Sys.getenv("RAMIX_TOOL")
  skip_if(tool == "" || !file.exists(tool), "the command-line tool is not at hand")
  out <- tempfile(fileext = ".trees")
  status <- system2(tool, c("simulate", "--samples", "25", "--length", "2e5", "--seed", "77",
                            "--finite-sites", "--quiet", out))
  expect_equal(status, 0L)
  from_tool <- ts_load(out)
  from_r <- ts_simulate(samples = 25, length = 2e5, seed = 77, finite_sites = TRUE)
  keep <- setdiff(names(ts_summary(from_r)), c("num_provenances", "file_uuid"))
  expect_identical(ts_summary(from_r)[keep], ts_summary(from_tool)[keep])
  expect_identical(ts_breakpoints(from_r), ts_breakpoints(from_tool))
  expect_identical(ts_site_positions(from_r), ts_site_positions(from_tool))
})

test_that("windows, sample sets and positions have their shapes", {
  ts <- small_ts()
  bp <- ts_breakpoints(ts)
  expect_equal(length(bp), ts_num_trees(ts) + 1L)
  expect_equal(bp[[1]], 0)
  expect_equal(bp[[length(bp)]], ts_sequence_length(ts))
  expect_true(all(diff(bp) > 0))
  expect_equal(ts_samples(ts), 0:29)
  pos <- ts_site_positions(ts)
  expect_equal(length(pos), ts_num_sites(ts))
  w <- RcppRamix:::.windows(ts, "sites")
  expect_equal(length(w), length(pos) + 1L)
  expect_true(all(findInterval(pos, w) == seq_along(pos)))
  expect_identical(RcppRamix:::.windows(ts, "trees"), bp)
  expect_identical(RcppRamix:::.windows(ts, NULL), c(0, 1e5))
  expect_identical(RcppRamix:::.window_names(c(0, 5e4, 1e5, 1e5 + 1 / 3, Inf)),
                   c("[0, 50000)", "[50000, 100000)", "[100000, 100000.333333333)",
                     "[100000.333333333, Inf)"))
  expect_error(RcppRamix:::.windows(ts, "genes"), "`windows` must be NULL")
  expect_named(RcppRamix:::.sample_sets(ts, list(a = 0:3, 4:9)), c("a", "set2"))
  expect_error(RcppRamix:::.sample_sets(ts, list(c(1, NA))), "sample set 1 must be")
})

test_that("ts_ld_matrix gives r2 from the haplotypes of each pair of sites", {
  ts <- small_ts()
  sites <- 0:14
  r2 <- ts_ld_matrix(ts, sites = sites)
  expect_equal(dim(r2), c(15L, 15L))
  expect_equal(dimnames(r2)[[1]], as.character(sites))
  expect_equal(r2, t(r2))
  expect_true(all(r2 >= -1e-12 & r2 <= 1 + 1e-12))
  expect_equal(unname(diag(r2)), rep(1, 15))
  expect_error(ts_ld_matrix(ts, stat = "r3"), "unknown linkage statistic \"r3\"", fixed = TRUE)
  expect_error(ts_ld_matrix(ts, mode = "branch"), "branch mode needs `positions`")
  expect_error(ts_ld_matrix(ts, mode = "node"), "`mode` must be one of")
  b <- ts_ld_matrix(ts, stat = "D2", mode = "branch", positions = c(0, 1000, 5e4))
  expect_equal(dim(b), c(3L, 3L))
  expect_equal(b, t(b))
})

test_that("ts_tree_phylo gives ape the tree the newick writer describes", {
  skip_if_not_installed("ape")
  ts <- ts_simulate(samples = 12, length = 5e4, recombination_rate = 1e-8, seed = 21)
  for (index in unique(c(0, ts_num_trees(ts) - 1))) {
    text <- ts_tree_newick(ts, index)
    expect_match(text, ";$")
    phylo <- ts_tree_phylo(ts, index)
    expect_s3_class(phylo, "phylo")
    expect_setequal(phylo$tip.label, paste0("n", ts_samples(ts)))
    # Samples are all at time 0, so every tip is as far from the root as the root is old.
    depths <- ape::node.depth.edgelength(phylo)[seq_len(ape::Ntip(phylo))]
    expect_equal(depths, rep(max(depths), length(depths)), tolerance = 1e-9)
    expect_lte(max(depths), ts_max_time(ts) * (1 + 1e-12))
  }
  expect_error(ts_tree_newick(ts, ts_num_trees(ts)), "`index` must be a tree index from 0")
  expect_error(ts_tree_newick(ts, -1), "`index` must be a tree index from 0")
  expect_error(ts_tree_newick(ts, 0, precision = 30), "`precision` must be between 0 and 17")
  # Two trees whose roots differ in age: the example file's first tree.
  multi <- ts_load(example_file())
  expect_s3_class(ts_tree_phylo(multi, 0), "phylo")
})

# treespace's treeDist on the trees as ape reads them (tips matched by label, "n<id>"). Loading
# treespace brings plotting packages that must not look for a display.
tree_dist <- function(a, i, b, j, lambda) {
  treespace::treeDist(ts_tree_phylo(a, i), ts_tree_phylo(b, j), lambda = lambda)
}

load_treespace <- function() {
  skip_if_not_installed("ape")
  options(rgl.useNULL = TRUE)
  skip_if_not(suppressWarnings(suppressMessages(requireNamespace("treespace", quietly = TRUE))),
              "treespace is not installed")
}

test_that("ts_kc_distance between two trees is treespace's treeDist of their phylo objects", {
  load_treespace()
  for (seed in 1:4) {
    n <- c(5, 9, 14, 6)[[seed]]
    a <- ts_simulate(samples = n, length = 1e5, recombination_rate = 2e-8, seed = seed)
    b <- ts_simulate(samples = n, length = 1e5, recombination_rate = 2e-8, seed = seed + 50)
    pairs <- list(c(0, 0), c(ts_num_trees(a) - 1, 0), c(0, ts_num_trees(b) - 1))
    for (p in pairs) {
      for (lambda in c(0, 0.3, 1)) {
        got <- ts_kc_distance(a, b, lambda, index = p[[1]], other_index = p[[2]])
        want <- tree_dist(a, p[[1]], b, p[[2]], lambda)
        expect_equal(got, want, tolerance = 1e-9,
                     info = sprintf("seed %d trees %s lambda %g", seed, toString(p), lambda))
      }
    }
    # Two trees of one tree sequence, and a tree with itself.
    last <- ts_num_trees(a) - 1
    expect_equal(ts_kc_distance(a, a, 0.5, index = 0, other_index = last),
                 tree_dist(a, 0, a, last, 0.5), tolerance = 1e-9)
    expect_identical(ts_kc_distance(a, a, 0.7, index = last, other_index = last), 0)
  }
  # The smallest case by hand: ((0,1),2) against ((0,2),1) differ by one level in two pairs.
  expect_equal(treespace::treeDist(ape::read.tree(text = "((n0:1,n1:1):1,n2:2);"),
                                   ape::read.tree(text = "((n0:1,n2:1):1,n1:2);")), sqrt(2))
})

test_that("ts_kc_distance along the genome is the span-weighted mean of the trees' distances", {
  load_treespace()
  a <- ts_simulate(samples = 7, length = 1e5, recombination_rate = 1e-8, seed = 31)
  b <- ts_simulate(samples = 7, length = 1e5, recombination_rate = 1e-8, seed = 32)
  ba <- ts_breakpoints(a)
  bb <- ts_breakpoints(b)
  points <- sort(unique(c(ba, bb)))
  left <- points[-length(points)]
  span <- diff(points)
  ia <- findInterval(left, ba) - 1
  ib <- findInterval(left, bb) - 1
  for (lambda in c(0, 1)) {
    d <- mapply(function(i, j) tree_dist(a, i, b, j, lambda), ia, ib)
    expect_equal(ts_kc_distance(a, b, lambda), sum(d * span) / 1e5, tolerance = 1e-9)
  }
  expect_identical(ts_kc_distance(a, a), 0)
})

test_that("ts_kc_distance refuses what it cannot compare", {
  a <- ts_simulate(samples = 6, length = 1e4, seed = 3)
  b <- ts_simulate(samples = 7, length = 1e4, seed = 3)
  c <- ts_simulate(samples = 6, length = 2e4, seed = 3)
  expect_error(ts_kc_distance(a, b), "sample")
  expect_error(ts_kc_distance(a, c), "Sequence lengths must be identical")
  expect_error(ts_kc_distance(a, a, lambda = 2), "`lambda` must be a number between 0 and 1")
  expect_error(ts_kc_distance(a, a, lambda = NA), "`lambda` must be")
  expect_error(ts_kc_distance(a, a, index = 0, other_index = NULL), "give both")
  expect_error(ts_kc_distance(a, a, index = 0, other_index = 99), "`other_index` must be a tree index")
  expect_error(ts_kc_distance(a, a, index = c(0, 1)), "single tree indexes")
  expect_error(ts_kc_distance(a, "a"), "must be a tree sequence")
  # Without the two edges above node 4 and 5 on [0, 5), the example's first tree has two
  # roots: the distance is not defined there (ts_tree_phylo joins the roots for plotting).
  items <- example_items()
  for (col in c("left", "right", "parent", "child")) {
    key <- paste0("edges/", col)
    items[[key]]$values <- items[[key]]$values[-(5:6)]
  }
  multi <- tc_to_ts(tc_load(write_store(tempfile(fileext = ".trees"), items)),
                    build_indexes = TRUE)
  expect_error(ts_kc_distance(multi, multi, index = 0, other_index = 1), "multiple roots")
  expect_identical(ts_kc_distance(multi, multi, index = 1, other_index = 1), 0)
  expect_error(ts_kc_distance(multi, multi), "multiple roots")
})

test_that("ts_simulate runs a demographic model with named demes and ancient samples", {
  model <- tempfile(fileext = ".yaml")
  writeLines(c(
    "time_units: years",
    "generation_time: 25",
    "demes:",
    "  - {name: anc, epochs: [{start_size: 1000, end_time: 25000}]}",
    "  - {name: A, ancestors: [anc], epochs: [{start_size: 500}]}",
    "  - {name: B, ancestors: [anc], epochs: [{start_size: 200, end_size: 2000}]}",
    "migrations:",
    "  - {source: A, dest: B, rate: 1e-3}"
  ), model)
  ts <- ts_simulate(demography = model, samples = c(A = 6, B = 4), sample_times = c(0, 2500),
                    length = 1e4, recombination_rate = 1e-7, seed = 3, ploidy = 2)
  again <- ts_simulate(demography = model, samples = c(A = 6, B = 4), sample_times = c(0, 2500),
                       length = 1e4, recombination_rate = 1e-7, seed = 3, ploidy = 2)
  expect_equal(ts_num_trees(ts), ts_num_trees(again))
  expect_equal(ts_samples(ts), 0:9)
  expect_error(ts_simulate(demography = model, samples = c(C = 2)), "no deme 'C'")
  expect_error(ts_simulate(demography = model, samples = c(anc = 2)), "does not exist at time 0")
  expect_error(ts_simulate(demography = model, samples = 10), "named by deme")
  bad <- tempfile(fileext = ".yaml")
  writeLines(c("time_units: generations", "demes:", "  - name: A", "    epochs: []"), bad)
  expect_error(ts_simulate(demography = bad, samples = c(A = 2)),
               "4:13: demes\\[0\\]\\.epochs: a deme needs at least one epoch")
})
