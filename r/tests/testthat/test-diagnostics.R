bug_pattern <- function(unit) {
  paste0("^Bug detected in ", unit, " at line [1-9][0-9]*\\. ",
         gsub("([.()?])", "\\\\\\1", bug_report_text), "$")
}

test_that("a bug assertion in the library's C code raises an R error through R's error function", {
  e <- condition_of(entry("test_rmx_bug_assert_c"))
  expect_s3_class(e, "simpleError")
  expect_false(inherits(e, "C++Error"))
  expect_match(conditionMessage(e), bug_pattern("tests_c"))
  # R carries on afterwards, and the entry points still fetch and store R's random-number
  # state although the long jump skipped the end of that call's scope.
  expect_identical(entry("ramix_version"), package_version_record())
  seed <- get0(".Random.seed", globalenv())
  if (!is.null(seed)) rm(".Random.seed", envir = globalenv())
  entry("ramix_version")
  expect_true(exists(".Random.seed", globalenv()))
  if (!is.null(seed)) assign(".Random.seed", seed, envir = globalenv())
})

test_that("a bug assertion in the bindings is thrown and translated at the boundary", {
  e <- condition_of(entry("test_rmx_bug_assert_cpp"))
  expect_true(all(c("C++Error", "error", "condition") %in% class(e)))
  expect_match(conditionMessage(e), bug_pattern("tests"))
})

test_that("error tracing is compiled out", {
  expect_null(entry("test_rmx_trace_error_c"))
  expect_null(entry("test_rmx_trace_error_cpp"))
  expect_identical(entry("rmx_trace_errors_defined"), FALSE)
})

test_that("the forced-error conversions fail and put the columns back", {
  bad_param <- "Bad parameter value provided. (RMX_ERR_BAD_PARAM_VALUE)"
  ts <- ts_load(example_file())
  for (i in 1:2) {
    expect_error_text(entry("test_ts_ptr_to_tc_ptr_forced_error", ts), bad_param)
    expect_identical(ts_summary(ts), example_summary)
    expect_identical(tc_summary(ts_to_tc(ts))$num_nodes, 8)
  }
  tc <- tc_load(example_file())
  for (i in 1:2) {
    expect_error_text(entry("test_tc_ptr_to_ts_ptr_forced_error", tc), bad_param)
    expect_identical(ts_summary(tc_to_ts(tc)), example_summary)
  }
  # The restored collection still dumps and loads intact.
  out <- tempfile(fileext = ".trees")
  tc_dump(tc, out)
  expect_identical(ts_summary(ts_load(out)), example_summary)
})
