routine_table <- c(
  colvault_version = 0, ramix_version = 0, ts_ptr_load = 2, tc_ptr_load = 2,
  ts_ptr_dump = 3, tc_ptr_dump = 3, ts_ptr_to_tc_ptr = 2, tc_ptr_to_ts_ptr = 2,
  ts_ptr_num_provenances = 1, ts_ptr_num_populations = 1, ts_ptr_num_migrations = 1,
  ts_ptr_num_individuals = 1, ts_ptr_num_samples = 1, ts_ptr_num_nodes = 1,
  ts_ptr_num_edges = 1, ts_ptr_num_trees = 1, ts_ptr_num_sites = 1, ts_ptr_num_mutations = 1,
  ts_ptr_sequence_length = 1, ts_ptr_time_units = 1, ts_ptr_min_time = 1, ts_ptr_max_time = 1,
  ts_ptr_summary = 1, tc_ptr_summary = 1, ts_ptr_metadata_length = 1,
  tc_ptr_metadata_length = 1, test_rmx_bug_assert_c = 0, test_rmx_bug_assert_cpp = 0,
  test_rmx_trace_error_c = 0, test_rmx_trace_error_cpp = 0, rmx_trace_errors_defined = 0,
  test_ts_ptr_to_tc_ptr_forced_error = 1, test_tc_ptr_to_ts_ptr_forced_error = 1
)

# The analysis routines come after the 33 above and leave them as they are.
analysis_routine_table <- c(
  ts_ptr_simulate = 1, ts_ptr_breakpoints = 1, ts_ptr_site_positions = 1, ts_ptr_samples = 1,
  ts_ptr_ld_matrix = 7, ts_ptr_tree_newick = 3, ts_ptr_genotype_matrix = 3,
  ts_ptr_write_vcf = 8, ts_ptr_sample_set_stat = 7, ts_ptr_afs = 5, ts_ptr_kc_distance = 5,
  ts_ptr_divergence_matrix = 5, ts_ptr_pair_coalescence_counts = 7,
  tables_ptr_table = 2, tables_ptr_header = 1, tc_ptr_from_tables = 2, tc_ptr_sort = 1,
  ts_ptr_simplify = 4, ts_ptr_subset = 3, ts_ptr_union = 4, ts_ptr_tree_arrays = 3,
  ts_ptr_tree_range = 3
)

test_that("the 33 .Call routines are registered in order, then the analysis ones, and nothing else", {
  routines <- getDLLRegisteredRoutines("RcppRamix")
  calls <- routines$.Call
  all_routines <- c(routine_table, analysis_routine_table)
  expect_identical(names(calls), paste0("_RcppRamix_", names(all_routines)))
  expect_identical(vapply(calls, function(r) r$numParameters, 0), setNames(unname(all_routines), names(calls)))
  expect_length(routines$.C, 0)
  expect_length(routines$.Fortran, 0)
  expect_length(routines$.External, 0)
})

test_that("symbols outside the routine table cannot be called", {
  expect_false(unclass(getLoadedDLLs()[["RcppRamix"]])[["dynamicLookup"]])
  # Both are exported by the shared library but not registered.
  expect_error(.Call("RcppRamix_trace_error_c", PACKAGE = "RcppRamix"), "not available for .Call()", fixed = TRUE)
  expect_error(.Call("ts_ptr_metadata", ts_load(example_file()), PACKAGE = "RcppRamix"),
               "not available for .Call()", fixed = TRUE)
})

test_that("version records are named integer vectors", {
  expect_identical(entry("ramix_version"), package_version_record())
  expect_identical(entry("colvault_version"), c(major = 2L, minor = 1L, patch = 1L))
  expect_identical(ramix_version(), entry("ramix_version"))
  expect_identical(colvault_version(), entry("colvault_version"))
})

test_that("arguments are converted with the glue library's checks and messages", {
  file <- example_file()
  ts <- ts_load(file)
  cases <- list(
    list(quote(entry("ts_ptr_load", 1, 0L)), "Expecting a single string value: [type=double; extent=1]."),
    list(quote(entry("tc_ptr_load", c("a", "b"), 0L)), "Expecting a single string value: [type=character; extent=2]."),
    list(quote(entry("ts_ptr_load", NULL, 0L)), "Expecting a single string value: [type=NULL; extent=0]."),
    list(quote(entry("ts_ptr_load", file, c(0L, 1L))), "Expecting a single value: [extent=2]."),
    list(quote(entry("tc_ptr_load", file, integer(0))), "Expecting a single value: [extent=0]."),
    list(quote(entry("ts_ptr_load", file, "0")), "Not compatible with requested type: [type=character; target=integer]."),
    list(quote(entry("ts_ptr_to_tc_ptr", ts, list(0L))), "Not compatible with requested type: [type=list; target=integer]."),
    list(quote(entry("tc_ptr_to_ts_ptr", ts, c(1L, 2L, 3L))), "Expecting a single value: [extent=3]."),
    # The file is converted before the options.
    list(quote(entry("ts_ptr_dump", ts, 1, c(1L, 2L))), "Expecting a single string value: [type=double; extent=1]."),
    list(quote(entry("tc_ptr_dump", ts, "f", c(1L, 2L))), "Expecting a single value: [extent=2].")
  )
  for (case in cases) {
    e <- expect_error_text(eval(case[[1]]), case[[2]])
    expect_true(all(c("C++Error", "error", "condition") %in% class(e)))
  }
  # Values that R can coerce are accepted: 0 as a double, TRUE as 1 (skip the tables).
  expect_identical(entry("ts_ptr_summary", entry("ts_ptr_load", file, 0)), ts_summary(ts))
  expect_identical(entry("ts_ptr_num_nodes", entry("ts_ptr_load", file, TRUE)), 0L)
})

test_that("results stay protected until the entry point has returned", {
  # Leaving the random-number scope writes R's random-number state back, which allocates. In
  # a small vector heap that grows no further, garbage collections land there often; a result
  # left unprotected then would be finalized (a fresh handle already invalid) or overwritten.
  dir <- tempfile("protect")
  dir.create(dir)
  script <- file.path(dir, "protect.R")
  writeLines(c(
    sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
    "suppressPackageStartupMessages(library(RcppRamix))",
    "entry <- function(name, ...) .Call(paste0('_RcppRamix_', name), ..., PACKAGE = 'RcppRamix')",
    sprintf("tc <- entry('tc_ptr_load', %s, 0L)", deparse(example_file())),
    "set.seed(1)",
    "n <- 20000",
    "handles <- vector('list', n)",
    "summaries <- vector('list', n)",
    "for (i in seq_len(n)) {",
    "  handles[[i]] <- entry('tc_ptr_to_ts_ptr', tc, 0L)",
    "  summaries[[i]] <- entry('tc_ptr_summary', tc)",
    "}",
    "invisible(gc())",
    "valid <- vapply(handles, function(h) tryCatch(entry('ts_ptr_num_nodes', h) == 8L,",
    "                error = function(e) FALSE), TRUE)",
    "same <- vapply(summaries, identical, TRUE, summaries[[1]])",
    "cat(sum(!valid), sum(!same), summaries[[1]]$num_edges, sep = '\\n')"
  ), script)
  out <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)),
                 stdout = TRUE, stderr = TRUE, env = c("R_GC_MEM_GROW=0", "R_VSIZE=1M"))
  expect_null(attr(out, "status"))
  expect_identical(out, c("0", "0", "8"))
})
