test_that("a loaded tree sequence reports its tables, trees, times and units", {
  ts <- ts_load(example_file())
  expect_identical(ts_summary(ts), example_summary)
  counts <- list(ts_num_provenances = 1L, ts_num_populations = 1L, ts_num_migrations = 0L,
                 ts_num_individuals = 2L, ts_num_samples = 4L, ts_num_nodes = 8L,
                 ts_num_edges = 8L, ts_num_trees = 2L, ts_num_sites = 2L, ts_num_mutations = 2L,
                 ts_sequence_length = 10, ts_min_time = 0, ts_max_time = 4,
                 ts_time_units = "generations")
  for (name in names(counts)) {
    expect_identical(get(name)(ts), counts[[name]], label = name)
  }
  expect_identical(ts_metadata_length(ts),
                   list(ts = 13L, populations = 4L, migrations = 0L, individuals = 8L,
                        nodes = 0L, edges = 0L, sites = 0L, mutations = 0L))
})

test_that("a table collection reports its row counts, length and units", {
  tc <- tc_load(example_file(indexed = FALSE))
  expected <- example_summary[c("num_provenances", "num_populations", "num_migrations",
                                "num_individuals", "num_nodes", "num_edges", "num_sites",
                                "num_mutations", "sequence_length", "time_units")]
  expect_identical(tc_summary(tc), expected)
  expect_identical(tc_metadata_length(tc),
                   list(tc = 13L, populations = 4L, migrations = 0L, individuals = 8L,
                        nodes = 0L, edges = 0L, sites = 0L, mutations = 0L))
  expect_identical(tc_summary(ts_to_tc(ts_load(example_file()))), expected)
})

test_that("load, dump and load again gives the same summaries", {
  file <- example_file(node_metadata = c("a", "bb", "", "", "", "", "", "ccc"))
  ts <- ts_load(file)
  again <- tempfile(fileext = ".trees")
  ts_dump(ts, again)
  ts2 <- ts_load(again)
  expect_identical(ts_summary(ts2), ts_summary(ts))
  expect_identical(ts_metadata_length(ts2), ts_metadata_length(ts))
  expect_identical(ts_metadata_length(ts2)$nodes, 6L)

  tc <- tc_load(again)
  tc_file <- tempfile(fileext = ".trees")
  tc_dump(tc, tc_file)
  tc2 <- tc_load(tc_file)
  expect_identical(tc_summary(tc2), tc_summary(tc))
  expect_identical(tc_metadata_length(tc2), tc_metadata_length(tc))
  # The dumped collection still carries its indexes, so it loads as a tree sequence.
  expect_identical(ts_summary(ts_load(tc_file)), ts_summary(ts))

  # And through the conversions.
  round_trip <- tc_to_ts(ts_to_tc(ts))
  expect_identical(ts_summary(round_trip), ts_summary(ts))
  expect_identical(ts_metadata_length(round_trip), ts_metadata_length(ts))
})

test_that("a collection without any metadata has zero metadata lengths", {
  # No top-level metadata key at all, and empty metadata columns.
  file <- example_file(metadata = "", population_metadata = "", individual_metadata = c("", ""),
                       drop = c("metadata", "metadata_schema"), indexed = FALSE)
  tc <- tc_load(file)
  zeros <- list(tc = 0L, populations = 0L, migrations = 0L, individuals = 0L, nodes = 0L,
                edges = 0L, sites = 0L, mutations = 0L)
  expect_identical(tc_metadata_length(tc), zeros)
  summary <- tc_summary(tc)
  expect_identical(names(summary), c("num_provenances", "num_populations", "num_migrations",
                                     "num_individuals", "num_nodes", "num_edges", "num_sites",
                                     "num_mutations", "sequence_length", "time_units"))
  expect_true(all(vapply(summary[1:9], is.double, TRUE)))
  expect_identical(summary$num_nodes, 8)
  ts <- tc_to_ts(tc, build_indexes = TRUE)
  expect_identical(ts_metadata_length(ts), setNames(zeros, c("ts", names(zeros)[-1])))
})

test_that("time units: empty, UTF-8, and with a NUL byte", {
  ts <- ts_load(example_file(time_units = ""))
  expect_identical(ts_time_units(ts), "")
  expect_identical(ts_summary(ts)$time_units, "")
  expect_identical(tc_summary(ts_to_tc(ts))$time_units, "")

  units <- "Generationen \u00e4"
  ts <- ts_load(example_file(time_units = enc2utf8(units)))
  expect_identical(ts_time_units(ts), units)
  expect_identical(Encoding(ts_time_units(ts)), "UTF-8")
  expect_identical(ts_summary(ts)$time_units, units)

  # R strings cannot hold a NUL: the tree sequence refuses, the collection summary stops at it.
  items <- example_items()
  items[["time_units"]] <- item("int8", c(charToRaw("gen"), as.raw(0), charToRaw("erations")))
  file <- tempfile(fileext = ".trees")
  write_store(file, items)
  tc <- tc_load(file)
  expect_identical(tc_summary(tc)$time_units, "gen")
  ts <- tc_to_ts(tc, build_indexes = TRUE)
  expect_error_text(ts_time_units(ts), "Embedded NUL in string.")
  expect_error_text(ts_summary(ts), "Embedded NUL in string.")
  expect_identical(ts_num_nodes(ts), 8L)
})

test_that("loading only the header leaves every table empty", {
  file <- example_file()
  header <- ts_summary(ts_load(file, skip_tables = TRUE))
  expect_identical(header[c("num_nodes", "num_edges", "num_sites", "num_trees", "num_samples")],
                   list(num_nodes = 0, num_edges = 0, num_sites = 0, num_trees = 1, num_samples = 0))
  expect_identical(header$sequence_length, 10)
  expect_identical(header$time_units, "generations")
  expect_identical(c(header$min_time, header$max_time), c(Inf, -Inf))
  expect_identical(tc_summary(tc_load(file, skip_tables = TRUE))$num_nodes, 0)
  expect_identical(ts_summary(ts_load(file, skip_reference_sequence = TRUE)), example_summary)
})

test_that("conversions leave their source unchanged", {
  # Tables without indexes: the tree sequence builds them on its own copy.
  tc <- tc_load(example_file(indexed = FALSE))
  expect_error_text(tc_to_ts(tc), "Table collection must be indexed. (RMX_ERR_TABLES_NOT_INDEXED)")
  ts <- tc_to_ts(tc, build_indexes = TRUE)
  expect_identical(ts_summary(ts), example_summary)
  expect_error_text(tc_to_ts(tc), "Table collection must be indexed. (RMX_ERR_TABLES_NOT_INDEXED)")
  expect_identical(ts_summary(ts_load(example_file())), ts_summary(ts))
  before <- ts_summary(ts)
  tc2 <- ts_to_tc(ts, copy_file_uuid = TRUE)
  expect_identical(ts_summary(ts), before)
  expect_identical(ts_summary(tc_to_ts(tc2)), before)
})

test_that("wrong stored mutation parents are refused unless recomputed", {
  items <- example_items()
  # A second mutation at site 1, on node 0 below the mutation on node 4: its parent must be 1.
  items[["mutations/site"]] <- item("int32", c(0L, 1L, 1L))
  items[["mutations/node"]] <- item("int32", c(0L, 4L, 0L))
  items[["mutations/parent"]] <- item("int32", c(-1L, -1L, -1L))
  items[["mutations/time"]] <- item("float64", c(0.5, 1.5, 0.5))
  items <- .ragged(items, "mutations/derived_state", c("T", "G", "C"))
  items <- .ragged(items, "mutations/metadata", c("", "", ""))
  file <- tempfile(fileext = ".trees")
  write_store(file, items)
  tc <- tc_load(file)
  expect_error_text(tc_to_ts(tc, build_indexes = TRUE),
                    paste0("A mutation's parent is not consistent with the topology of the tree. ",
                           "Use compute_mutation_parents to set the parents correctly.",
                           "(RMX_ERR_BAD_MUTATION_PARENT)"))
  ts <- tc_to_ts(tc, build_indexes = TRUE, compute_mutation_parents = TRUE)
  expect_identical(ts_num_mutations(ts), 3L)
})
