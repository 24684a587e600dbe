test_that("handles carry an S3 class and print without failing", {
  file <- example_file()
  ts <- ts_load(file)
  tc <- tc_load(file)
  expect_s3_class(ts, "ramix_treeseq")
  expect_s3_class(tc, "ramix_table_collection")
  expect_type(ts, "externalptr")
  expect_s3_class(ts_to_tc(ts), "ramix_table_collection")
  expect_s3_class(tc_to_ts(tc), "ramix_treeseq")
  expect_output(print(ts), "<ramix tree sequence>")
  expect_output(print(ts), "trees +2")
  expect_output(print(tc), "<ramix table collection>")
  expect_output(print(finalized_handle(function() ts_load(file))),
                "<ramix tree sequence: external pointer is not valid>", fixed = TRUE)
  s <- summary(ts)
  expect_s3_class(s, "summary.ramix_treeseq")
  expect_identical(unclass(s), example_summary)
  expect_output(print(s), "num_trees +2")
  expect_output(print(summary(tc)), "time_units +\"generations\"")
})

test_that("the user functions check their arguments", {
  file <- example_file()
  ts <- ts_load(file)
  tc <- tc_load(file)
  expect_error(ts_load(file, skip_tables = NA), "`skip_tables` must be TRUE or FALSE", fixed = TRUE)
  expect_error(tc_load(file, skip_reference_sequence = "yes"),
               "`skip_reference_sequence` must be TRUE or FALSE", fixed = TRUE)
  expect_error(ts_to_tc(ts, copy_file_uuid = c(TRUE, FALSE)), "`copy_file_uuid` must be TRUE or FALSE", fixed = TRUE)
  expect_error(tc_to_ts(tc, build_indexes = 1), "`build_indexes` must be TRUE or FALSE", fixed = TRUE)
  expect_error(ts_load(1), "`file` must be a single file name", fixed = TRUE)
  expect_error(ts_dump(ts, NA_character_), "`file` must be a single file name", fixed = TRUE)
  for (f in list(ts_num_nodes, ts_summary, ts_time_units, ts_metadata_length, ts_to_tc)) {
    expect_error(f(tc), "`ts` must be a tree sequence", fixed = TRUE)
  }
  for (f in list(tc_summary, tc_metadata_length, tc_to_ts)) {
    expect_error(f(ts), "`tc` must be a table collection", fixed = TRUE)
  }
  expect_error(ts_dump("x", tempfile()), "`ts` must be a tree sequence", fixed = TRUE)
  expect_error(tc_dump(ts, tempfile()), "`tc` must be a table collection", fixed = TRUE)
})

test_that("the example file shipped with the package loads", {
  file <- system.file("extdata", "example.trees", package = "RcppRamix")
  expect_true(nzchar(file))
  expect_identical(ts_summary(ts_load(file)), example_summary)
  expect_identical(tc_summary(tc_load(file))$num_edges, 8)
})
