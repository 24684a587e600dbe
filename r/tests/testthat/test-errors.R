test_that("library failures arrive as the library's message, named by the user functions", {
  dir <- tempfile("errors")
  dir.create(dir)
  path <- function(name) file.path(dir, name)
  write_items <- function(name, items) write_store(path(name), items)

  writeBin(raw(0), path("empty.trees"))
  writeBin(charToRaw("this is not a store at all, just some text"), path("text.trees"))
  items <- example_items()
  items[["format/version"]] <- item("uint32", c(13, 0))
  write_items("new.trees", items)
  items[["format/version"]] <- item("uint32", c(11, 9))
  write_items("old.trees", items)
  write_items("no-flags.trees", example_items(drop = "nodes/flags"))
  items <- example_items()
  items[["format/name"]] <- item("int8", "ramix.tree!")
  write_items("name.trees", items)
  items <- example_items()
  items[["nodes/time"]] <- item("float64", c(0, 0, 0, 0, 1, 2, 3, 0.5))
  write_items("times.trees", items)

  cases <- list(
    list("no-such-file.trees", "No such file or directory"),
    list("empty.trees", "End of file. (RMX_ERR_EOF)"),
    list("text.trees", "File not in CVL format"),
    list("new.trees", paste0("ramix file version is too new for this instance. Please upgrade ",
                             "ramix to the latest version. (RMX_ERR_FILE_VERSION_TOO_NEW)")),
    list("old.trees", paste0("ramix file version too old. Please upgrade using the 'ramix ",
                             "upgrade' command from ramix version<0.6.2. ",
                             "(RMX_ERR_FILE_VERSION_TOO_OLD)")),
    list("no-flags.trees", "A required column was not found in the file. (RMX_ERR_REQUIRED_COL_NOT_FOUND)"),
    list("name.trees", "File format error. (RMX_ERR_FILE_FORMAT)")
  )
  for (case in cases) {
    for (load in c("ts_ptr_load", "tc_ptr_load")) {
      e <- expect_error_text(entry(load, path(case[[1]]), 0L), case[[2]])
      expect_true(all(c("C++Error", "error", "condition") %in% class(e)))
    }
    # The user functions add their own name and the file.
    what <- if (file.exists(path(case[[1]]))) "cannot load" else "cannot open"
    for (load in c("ts_load", "tc_load")) {
      expect_error_text(match.fun(load)(path(case[[1]])),
                        sprintf("%s: %s '%s': %s", load, what, path(case[[1]]), case[[2]]))
    }
  }
  # Loaded as tables it is fine; as a tree sequence the integrity check refuses it.
  tc <- tc_load(path("times.trees"))
  expect_error_text(tc_to_ts(tc, build_indexes = TRUE),
                    "time[parent] must be greater than time[child]. (RMX_ERR_BAD_NODE_TIME_ORDERING)")
})

test_that("a failed dump leaves the handle valid and unchanged", {
  ts <- ts_load(example_file())
  tc <- tc_load(example_file())
  unwritable <- file.path(tempfile("missing-dir"), "out.trees")
  expect_error_text(entry("ts_ptr_dump", ts, unwritable, 0L), "No such file or directory")
  expect_error_text(tc_dump(tc, unwritable),
                    sprintf("tc_dump: cannot write '%s': No such file or directory", unwritable))
  expect_identical(ts_summary(ts), example_summary)
  expect_identical(tc_summary(tc)$num_edges, 8)
  out <- tempfile(fileext = ".trees")
  ts_dump(ts, out)
  expect_identical(ts_summary(ts_load(out)), example_summary)
})
