load_message <- function(op, bits) {
  sprintf(paste0("%s only supports load options RMX_LOAD_SKIP_TABLES (1 << 0) and ",
                 "RMX_LOAD_SKIP_REFERENCE_SEQUENCE (1 << 1); unsupported bits: %s"), op, bits)
}
dump_message <- function(op) {
  sprintf("%s does not support non-zero options; rmx dump APIs currently require options = 0", op)
}
no_init_message <- paste0("ts_ptr_to_tc_ptr does not support RMX_NO_INIT because the destination ",
                          "table collection is newly allocated in this wrapper")
copy_message <- function(bits) {
  paste0("ts_ptr_to_tc_ptr only supports copy option RMX_COPY_FILE_UUID (1 << 0); ",
         "unsupported bits: ", bits)
}
ownership_message <- paste0("tc_ptr_to_ts_ptr does not support RMX_TAKE_OWNERSHIP because ",
                            "ownership/lifecycle is managed by R external pointers in this wrapper")
init_message <- function(bits) {
  paste0("tc_ptr_to_ts_ptr only supports init options RMX_TS_INIT_BUILD_INDEXES (1 << 0) and ",
         "RMX_TS_INIT_COMPUTE_MUTATION_PARENTS (1 << 1); unsupported bits: ", bits)
}

test_that("unsupported option bits are refused with the operation's message", {
  file <- example_file()
  ts <- ts_load(file)
  tc <- tc_load(file)
  cases <- list(
    list("ts_ptr_load", list(file, 4L), load_message("ts_ptr_load", "0x4")),
    list("ts_ptr_load", list(file, -1L), load_message("ts_ptr_load", "0xFFFFFFFC")),
    list("ts_ptr_load", list(file, 7L), load_message("ts_ptr_load", "0x4")),
    list("ts_ptr_load", list(file, NA_integer_), load_message("ts_ptr_load", "0x80000000")),
    list("tc_ptr_load", list(file, 8L), load_message("tc_ptr_load", "0x8")),
    list("tc_ptr_load", list(file, 0x40000000L), load_message("tc_ptr_load", "0x40000000")),
    list("tc_ptr_load", list(file, -1L), load_message("tc_ptr_load", "0xFFFFFFFC")),
    list("ts_ptr_dump", list(ts, tempfile(), 1L), dump_message("ts_ptr_dump")),
    list("tc_ptr_dump", list(tc, tempfile(), -1L), dump_message("tc_ptr_dump")),
    list("ts_ptr_to_tc_ptr", list(ts, 1073741825L), no_init_message),
    list("ts_ptr_to_tc_ptr", list(ts, 0x40000000L), no_init_message),
    list("ts_ptr_to_tc_ptr", list(ts, -1L), no_init_message),
    list("ts_ptr_to_tc_ptr", list(ts, 2L), copy_message("0x2")),
    list("ts_ptr_to_tc_ptr", list(ts, 0x10000003L), copy_message("0x10000002")),
    list("ts_ptr_to_tc_ptr", list(ts, NA_integer_), copy_message("0x80000000")),
    list("tc_ptr_to_ts_ptr", list(tc, 268435456L), ownership_message),
    list("tc_ptr_to_ts_ptr", list(tc, 268435456L + 4L), ownership_message),
    list("tc_ptr_to_ts_ptr", list(tc, -1L), ownership_message),
    list("tc_ptr_to_ts_ptr", list(tc, 4L), init_message("0x4")),
    list("tc_ptr_to_ts_ptr", list(tc, 0x40000003L), init_message("0x40000000"))
  )
  for (case in cases) {
    expect_error_text(do.call(entry, c(case[[1]], case[[2]])), case[[3]])
  }
})

test_that("option checks come before the handle is read and before the file is touched", {
  missing <- file.path(tempdir(), "no-such-dir", "x.trees")
  expect_error_text(entry("ts_ptr_load", missing, 4L), load_message("ts_ptr_load", "0x4"))
  expect_error_text(entry("tc_ptr_load", missing, -1L), load_message("tc_ptr_load", "0xFFFFFFFC"))
  for (bad in list("not a handle", NULL, new("externalptr"))) {
    expect_error_text(entry("tc_ptr_dump", bad, tempfile(), 1L), dump_message("tc_ptr_dump"))
    expect_error_text(entry("ts_ptr_dump", bad, tempfile(), 1L), dump_message("ts_ptr_dump"))
    expect_error_text(entry("ts_ptr_to_tc_ptr", bad, 1073741825L), no_init_message)
    expect_error_text(entry("ts_ptr_to_tc_ptr", bad, 4L), copy_message("0x4"))
    expect_error_text(entry("tc_ptr_to_ts_ptr", bad, 268435456L), ownership_message)
    expect_error_text(entry("tc_ptr_to_ts_ptr", bad, 4L), init_message("0x4"))
  }
  # A refused dump does not create or truncate the file.
  ts <- ts_load(example_file())
  target <- tempfile()
  writeLines("keep me", target)
  expect_error(entry("ts_ptr_dump", ts, target, 1L))
  expect_identical(readLines(target), "keep me")
})

test_that("accepted option bits reach the library", {
  file <- example_file()
  # Both load options: header only, so every table is empty and there is one tree.
  for (op in c("ts_ptr_load", "tc_ptr_load")) {
    handle <- entry(op, file, 3L)
    expect_type(handle, "externalptr")
  }
  header_only <- entry("ts_ptr_summary", entry("ts_ptr_load", file, 3L))
  expect_identical(header_only$num_nodes, 0)
  expect_identical(header_only$num_trees, 1)
  expect_identical(header_only$sequence_length, 10)
  expect_identical(entry("ts_ptr_num_nodes", entry("ts_ptr_load", file, 2L)), 8L)
  expect_identical(entry("tc_ptr_summary", entry("ts_ptr_to_tc_ptr", ts_load(file), 1L)),
                   tc_summary(tc_load(file)))
  for (bits in 0:3) {
    ts <- entry("tc_ptr_to_ts_ptr", tc_load(file), bits)
    expect_identical(entry("ts_ptr_summary", ts), example_summary)
  }
})
