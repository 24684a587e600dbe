# Every entry point that takes a handle, with arguments that get it past the option checks.
handle_calls <- list(
  ts_ptr_dump = function(h) entry("ts_ptr_dump", h, tempfile(), 0L),
  tc_ptr_dump = function(h) entry("tc_ptr_dump", h, tempfile(), 0L),
  ts_ptr_to_tc_ptr = function(h) entry("ts_ptr_to_tc_ptr", h, 0L),
  tc_ptr_to_ts_ptr = function(h) entry("tc_ptr_to_ts_ptr", h, 0L),
  ts_ptr_num_provenances = function(h) entry("ts_ptr_num_provenances", h),
  ts_ptr_num_populations = function(h) entry("ts_ptr_num_populations", h),
  ts_ptr_num_migrations = function(h) entry("ts_ptr_num_migrations", h),
  ts_ptr_num_individuals = function(h) entry("ts_ptr_num_individuals", h),
  ts_ptr_num_samples = function(h) entry("ts_ptr_num_samples", h),
  ts_ptr_num_nodes = function(h) entry("ts_ptr_num_nodes", h),
  ts_ptr_num_edges = function(h) entry("ts_ptr_num_edges", h),
  ts_ptr_num_trees = function(h) entry("ts_ptr_num_trees", h),
  ts_ptr_num_sites = function(h) entry("ts_ptr_num_sites", h),
  ts_ptr_num_mutations = function(h) entry("ts_ptr_num_mutations", h),
  ts_ptr_sequence_length = function(h) entry("ts_ptr_sequence_length", h),
  ts_ptr_time_units = function(h) entry("ts_ptr_time_units", h),
  ts_ptr_min_time = function(h) entry("ts_ptr_min_time", h),
  ts_ptr_max_time = function(h) entry("ts_ptr_max_time", h),
  ts_ptr_summary = function(h) entry("ts_ptr_summary", h),
  tc_ptr_summary = function(h) entry("tc_ptr_summary", h),
  ts_ptr_metadata_length = function(h) entry("ts_ptr_metadata_length", h),
  tc_ptr_metadata_length = function(h) entry("tc_ptr_metadata_length", h),
  test_ts_ptr_to_tc_ptr_forced_error = function(h) entry("test_ts_ptr_to_tc_ptr_forced_error", h),
  test_tc_ptr_to_ts_ptr_forced_error = function(h) entry("test_tc_ptr_to_ts_ptr_forced_error", h)
)

expect_every_call_fails <- function(handle, text) {
  for (name in names(handle_calls)) {
    e <- condition_of(handle_calls[[name]](handle))
    expect_s3_class(e, "error")
    expect_identical(conditionMessage(e), text, label = name)
  }
}

test_that("a value that is not an external pointer is refused with its type", {
  expect_every_call_fails("a file name", "Expecting an external pointer: [type=character].")
  expect_every_call_fails(NULL, "Expecting an external pointer: [type=NULL].")
  expect_every_call_fails(1:3, "Expecting an external pointer: [type=integer].")
  expect_every_call_fails(list(), "Expecting an external pointer: [type=list].")
})

test_that("a handle whose finalizer has run is not valid, in every copy", {
  file <- example_file()
  for (make in list(function() ts_load(file), function() tc_load(file))) {
    handle <- finalized_handle(make)
    expect_type(handle, "externalptr")
    expect_every_call_fails(handle, "external pointer is not valid")
    copy <- handle
    expect_error_text(entry("ts_ptr_num_nodes", copy), "external pointer is not valid")
  }
  expect_every_call_fails(new("externalptr"), "external pointer is not valid")
})

test_that("a handle that went through serialization is not valid", {
  file <- example_file()
  for (handle in list(ts_load(file), tc_load(file))) {
    restored <- unserialize(serialize(handle, NULL))
    expect_every_call_fails(restored, "external pointer is not valid")
    # The original is untouched.
    expect_no_error(entry(if (inherits(handle, "ramix_treeseq")) "ts_ptr_summary" else "tc_ptr_summary", handle))
  }
})

test_that("a handle restored from a saved workspace in another R process is not valid", {
  dir <- tempfile("workspace")
  dir.create(dir)
  file <- example_file()
  ts <- ts_load(file)
  tc <- tc_load(file)
  workspace <- file.path(dir, "handles.RData")
  save(ts, tc, file = workspace)
  script <- file.path(dir, "restore.R")
  writeLines(c(
    sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
    "suppressPackageStartupMessages(library(RcppRamix))",
    sprintf("load(%s)", deparse(workspace)),
    "msg <- function(expr) tryCatch({ expr; 'no error' }, error = conditionMessage)",
    "cat(msg(ts_num_nodes(ts)), msg(ts_summary(ts)), msg(ts_to_tc(ts)), msg(ts_dump(ts, tempfile())),",
    "    msg(tc_summary(tc)), msg(tc_to_ts(tc)), msg(tc_metadata_length(tc)),",
    "    class(ts), class(tc), sep = '\\n')",
    "print(ts)"
  ), script)
  out <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)),
                 stdout = TRUE, stderr = TRUE)
  expect_null(attr(out, "status"))
  expect_identical(out, c(rep("external pointer is not valid", 7), "ramix_treeseq",
                          "ramix_table_collection",
                          "<ramix tree sequence: external pointer is not valid>"))
})

test_that("copies of a handle share one object", {
  ts <- ts_load(example_file())
  copy <- ts
  expect_identical(entry("ts_ptr_summary", copy), entry("ts_ptr_summary", ts))
  rm(ts)
  gc()
  expect_identical(entry("ts_ptr_summary", copy), example_summary)
})

test_that("a handle of the other kind, or a foreign external pointer, is refused", {
  file <- example_file()
  ts <- ts_load(file)
  tc <- tc_load(file)
  expect_error_text(entry("ts_ptr_num_nodes", tc),
                    "ts_ptr_num_nodes expects a tree sequence handle, not a table collection handle")
  expect_error_text(entry("ts_ptr_summary", tc),
                    "ts_ptr_num_provenances expects a tree sequence handle, not a table collection handle")
  expect_error_text(entry("tc_ptr_summary", ts),
                    "tc_ptr_summary expects a table collection handle, not a tree sequence handle")
  expect_error_text(entry("tc_ptr_to_ts_ptr", ts, 0L),
                    "tc_ptr_to_ts_ptr expects a table collection handle, not a tree sequence handle")
  expect_error_text(entry("test_ts_ptr_to_tc_ptr_forced_error", tc),
                    "test_ts_ptr_to_tc_ptr_forced_error expects a tree sequence handle, not a table collection handle")
  foreign <- getNativeSymbolInfo("_RcppRamix_ts_ptr_load", "RcppRamix")$address
  expect_error_text(entry("ts_ptr_num_nodes", foreign),
                    "ts_ptr_num_nodes expects a tree sequence handle, not an external pointer of another kind")
  expect_error_text(entry("tc_ptr_dump", foreign, tempfile(), 0L),
                    "tc_ptr_dump expects a table collection handle, not an external pointer of another kind")
  # Both handles still work.
  expect_identical(entry("ts_ptr_summary", ts), example_summary)
  expect_identical(entry("tc_ptr_summary", tc)$num_nodes, 8)
})

test_that("unreachable handles are finalized by the garbage collector", {
  file <- example_file()
  for (i in 1:50) {
    ts <- ts_load(file)
    tc <- ts_to_tc(ts)
  }
  rm(ts, tc)
  expect_no_error(gc())
})
