# Random collections built in R, whose summaries and metadata lengths are computed here
# directly from what was written: the bindings must report exactly these values.

random_string <- function(max_length) {
  paste(sample(c(letters, LETTERS, " ", "{", "}"), sample(0:max_length, 1), replace = TRUE),
        collapse = "")
}

random_collection <- function() {
  L <- round(runif(1, 1, 100), sample(0:3, 1))
  n_pop <- sample(0:4, 1)
  n_ind <- sample(0:5, 1)
  n_nodes <- sample(0:25, 1)
  n_prov <- sample(0:3, 1)
  times <- round(runif(n_nodes, 0, 20), sample(0:2, 1))
  flags <- sample(0:1, n_nodes, replace = TRUE)
  positions <- sort(unique(round(runif(sample(0:8, 1), 0, L * 0.999), 3)))
  # At most one mutation per node and site, above its (root) node, older mutations first.
  mutations <- do.call(rbind, lapply(seq_along(positions) - 1L, function(s) {
    if (n_nodes == 0) return(NULL)
    nodes <- sample(seq_len(n_nodes) - 1L, sample(0:min(2, n_nodes), 1))
    if (!length(nodes)) return(NULL)
    m <- data.frame(site = s, node = nodes, time = times[nodes + 1] + runif(length(nodes), 0, 3))
    m[order(-m$time), ]
  }))
  if (is.null(mutations)) mutations <- data.frame(site = integer(0), node = integer(0), time = numeric(0))
  meta <- list(
    top = random_string(30),
    populations = replicate(n_pop, random_string(6)),
    individuals = replicate(n_ind, random_string(6)),
    nodes = replicate(n_nodes, random_string(4)),
    sites = replicate(length(positions), random_string(5)),
    mutations = replicate(nrow(mutations), random_string(5))
  )
  units <- random_string(12)

  it <- example_items(time_units = units, metadata = meta$top)
  it[["sequence_length"]] <- item("float64", L)
  it[["nodes/time"]] <- item("float64", times)
  it[["nodes/flags"]] <- item("uint32", flags)
  it[["nodes/population"]] <- item("int32", if (n_pop) sample(-1:(n_pop - 1), n_nodes, TRUE) else rep(-1L, n_nodes))
  it[["nodes/individual"]] <- item("int32", if (n_ind) sample(-1:(n_ind - 1), n_nodes, TRUE) else rep(-1L, n_nodes))
  it <- .ragged(it, "nodes/metadata", meta$nodes)
  for (col in c("left", "right")) it[[paste0("edges/", col)]] <- item("float64", numeric(0))
  for (col in c("parent", "child")) it[[paste0("edges/", col)]] <- item("int32", integer(0))
  it[["sites/position"]] <- item("float64", positions)
  it <- .ragged(it, "sites/ancestral_state", rep("A", length(positions)))
  it <- .ragged(it, "sites/metadata", meta$sites)
  it[["mutations/site"]] <- item("int32", mutations$site)
  it[["mutations/node"]] <- item("int32", mutations$node)
  it[["mutations/parent"]] <- item("int32", rep(-1L, nrow(mutations)))
  it[["mutations/time"]] <- item("float64", mutations$time)
  it <- .ragged(it, "mutations/derived_state", rep("T", nrow(mutations)))
  it <- .ragged(it, "mutations/metadata", meta$mutations)
  it[["individuals/flags"]] <- item("uint32", rep(0, n_ind))
  it[["individuals/location_offset"]] <- item("uint32", rep(0, n_ind + 1))
  it <- .ragged(it, "individuals/metadata", meta$individuals)
  it <- .ragged(it, "populations/metadata", meta$populations)
  it <- .ragged(it, "provenances/timestamp", replicate(n_prov, random_string(10)))
  it <- .ragged(it, "provenances/record", replicate(n_prov, random_string(10)))

  all_times <- c(times, mutations$time)
  bytes <- function(x) as.integer(sum(nchar(x, type = "bytes")))
  list(
    items = it,
    summary = list(
      num_provenances = n_prov, num_populations = n_pop, num_migrations = 0,
      num_individuals = n_ind, num_samples = sum(flags), num_nodes = n_nodes, num_edges = 0,
      num_trees = 1, num_sites = length(positions), num_mutations = nrow(mutations),
      sequence_length = L, time_units = units,
      min_time = if (length(all_times)) min(all_times) else Inf,
      max_time = if (length(all_times)) max(all_times) else -Inf
    ),
    metadata = list(populations = bytes(meta$populations), migrations = 0L,
                    individuals = bytes(meta$individuals), nodes = bytes(meta$nodes),
                    edges = 0L, sites = bytes(meta$sites), mutations = bytes(meta$mutations)),
    top = bytes(meta$top)
  )
}

test_that("summaries and metadata lengths match the tables written, over random collections", {
  set.seed(20261215)
  for (i in 1:40) {
    expected <- random_collection()
    file <- tempfile(fileext = ".trees")
    write_store(file, expected$items)
    tc <- tc_load(file)
    tc_expected <- expected$summary[c("num_provenances", "num_populations", "num_migrations",
                                      "num_individuals", "num_nodes", "num_edges", "num_sites",
                                      "num_mutations", "sequence_length", "time_units")]
    expect_identical(tc_summary(tc), lapply(tc_expected, function(v) if (is.numeric(v)) as.double(v) else v))
    expect_identical(tc_metadata_length(tc), c(list(tc = expected$top), expected$metadata))

    ts <- tc_to_ts(tc, build_indexes = TRUE)
    ts_expected <- lapply(expected$summary, function(v) if (is.numeric(v)) as.double(v) else v)
    expect_identical(ts_summary(ts), ts_expected)
    expect_identical(ts_metadata_length(ts), c(list(ts = expected$top), expected$metadata))
    expect_identical(ts_num_samples(ts), as.integer(expected$summary$num_samples))

    again <- tempfile(fileext = ".trees")
    ts_dump(ts, again)
    expect_identical(ts_summary(ts_load(again)), ts_expected)
    unlink(c(file, again))
  }
})
