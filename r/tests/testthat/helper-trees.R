# Writes .trees files byte by byte, independently of the library, so that tests can build
# exactly the collection they need (no metadata, odd time units, broken files).

.store_types <- c(int8 = 0L, uint8 = 1L, int32 = 4L, uint32 = 5L, uint64 = 7L, float64 = 9L)
.store_sizes <- c(int8 = 1L, uint8 = 1L, int32 = 4L, uint32 = 4L, uint64 = 8L, float64 = 8L)

# Little-endian unsigned 64-bit values (exact below 2^53).
.u64 <- function(values) {
  out <- raw(0)
  for (v in values) {
    bytes <- integer(8)
    for (i in 1:8) {
      bytes[i] <- v %% 256
      v <- v %/% 256
    }
    out <- c(out, as.raw(bytes))
  }
  out
}

.u32 <- function(values) .u64(values)[rep(c(TRUE, TRUE, TRUE, TRUE, FALSE, FALSE, FALSE, FALSE), length(values))]

.encode <- function(type, values) {
  switch(type,
    int8 = ,
    uint8 = if (is.character(values)) charToRaw(values) else if (is.raw(values)) values else as.raw(values),
    int32 = writeBin(as.integer(values), raw(), size = 4L, endian = "little"),
    uint32 = .u32(values),
    uint64 = .u64(values),
    float64 = writeBin(as.double(values), raw(), size = 8L, endian = "little")
  )
}

# A store: `items` is a named list of list(type, values).
store_bytes <- function(items) {
  # Radix sorting compares strings byte by byte, as the store orders its keys.
  keys <- sort(names(items), method = "radix")
  n <- length(keys)
  data <- lapply(keys, function(k) .encode(items[[k]]$type, items[[k]]$values))
  lengths <- vapply(seq_len(n), function(i) length(data[[i]]) / .store_sizes[[items[[keys[i]]]$type]], 0)
  key_start <- 64 * (n + 1)
  key_bytes <- lapply(keys, charToRaw)
  key_lens <- vapply(key_bytes, length, 0)
  key_starts <- key_start + c(0, cumsum(key_lens))[seq_len(n)]
  pos <- key_start + sum(key_lens)
  array_starts <- numeric(n)
  body <- raw(0)
  for (i in seq_len(n)) {
    pad <- (8 - pos %% 8) %% 8
    array_starts[i] <- pos + pad
    body <- c(body, raw(pad), data[[i]])
    pos <- array_starts[i] + length(data[[i]])
  }
  if (n == 0) pos <- 64
  header <- c(as.raw(c(0x89, 0x43, 0x56, 0x4C, 0x0D, 0x0A, 0x1A, 0x0A)),
              .u64(1)[1:2], .u64(0)[1:2], .u32(n), .u64(pos), raw(40))
  descriptors <- raw(0)
  for (i in seq_len(n)) {
    descriptors <- c(descriptors, as.raw(.store_types[[items[[keys[i]]]$type]]), raw(7),
                     .u64(c(key_starts[i], key_lens[i], array_starts[i], lengths[i])), raw(24))
  }
  c(header, descriptors, unlist(key_bytes), body)
}

item <- function(type, values) list(type = type, values = values)

# A ragged byte column from a character vector, one string per row, with uint32 offsets.
.ragged <- function(items, key, rows) {
  raws <- lapply(rows, charToRaw)
  items[[key]] <- item("uint8", if (length(raws)) unlist(raws) else raw(0))
  if (is.null(items[[key]]$values)) items[[key]]$values <- raw(0)
  items[[paste0(key, "_offset")]] <- item("uint32", c(0, cumsum(vapply(raws, length, 0))))
  items
}

# The items of a small two-tree genealogy: four samples under two cherries whose common
# ancestor changes at position 5, two sites with one mutation each, two individuals, one
# population and one provenance. Arguments replace or drop parts of it.
example_items <- function(time_units = "generations", metadata = "ramix example",
                          node_metadata = rep("", 8), population_metadata = "pop0",
                          individual_metadata = c("ind0", "ind1"), drop = character()) {
  it <- list()
  it[["format/name"]] <- item("int8", "ramix.trees")
  it[["format/version"]] <- item("uint32", c(12, 7))
  it[["sequence_length"]] <- item("float64", 10)
  it[["uuid"]] <- item("int8", "00000000-0000-4000-8000-000000000000")
  it[["time_units"]] <- item("int8", charToRaw(time_units))
  it[["metadata"]] <- item("int8", charToRaw(metadata))
  it[["metadata_schema"]] <- item("int8", raw(0))

  it[["nodes/time"]] <- item("float64", c(0, 0, 0, 0, 1, 2, 3, 4))
  it[["nodes/flags"]] <- item("uint32", c(1, 1, 1, 1, 0, 0, 0, 0))
  it[["nodes/population"]] <- item("int32", rep(0L, 8))
  it[["nodes/individual"]] <- item("int32", c(0L, 0L, 1L, 1L, -1L, -1L, -1L, -1L))
  it <- .ragged(it, "nodes/metadata", node_metadata)

  it[["edges/left"]] <- item("float64", c(0, 0, 0, 0, 0, 0, 5, 5))
  it[["edges/right"]] <- item("float64", c(10, 10, 10, 10, 5, 5, 10, 10))
  it[["edges/parent"]] <- item("int32", c(4L, 4L, 5L, 5L, 6L, 6L, 7L, 7L))
  it[["edges/child"]] <- item("int32", c(0L, 1L, 2L, 3L, 4L, 5L, 4L, 5L))

  it[["sites/position"]] <- item("float64", c(2, 7))
  it <- .ragged(it, "sites/ancestral_state", c("A", "C"))
  it <- .ragged(it, "sites/metadata", c("", ""))

  it[["mutations/site"]] <- item("int32", c(0L, 1L))
  it[["mutations/node"]] <- item("int32", c(0L, 4L))
  it[["mutations/parent"]] <- item("int32", c(-1L, -1L))
  it[["mutations/time"]] <- item("float64", c(0.5, 1.5))
  it <- .ragged(it, "mutations/derived_state", c("T", "G"))
  it <- .ragged(it, "mutations/metadata", c("", ""))

  for (col in c("left", "right", "time")) it[[paste0("migrations/", col)]] <- item("float64", numeric(0))
  for (col in c("node", "source", "dest")) it[[paste0("migrations/", col)]] <- item("int32", integer(0))

  it[["individuals/flags"]] <- item("uint32", c(0, 0))
  it[["individuals/location"]] <- item("float64", numeric(0))
  it[["individuals/location_offset"]] <- item("uint32", c(0, 0, 0))
  it <- .ragged(it, "individuals/metadata", individual_metadata)

  it <- .ragged(it, "populations/metadata", population_metadata)
  it <- .ragged(it, "provenances/timestamp", "2026-01-01T00:00:00")
  it <- .ragged(it, "provenances/record", "{\"software\": \"RcppRamix tests\"}")

  it[setdiff(names(it), drop)]
}

write_store <- function(path, items) {
  writeBin(store_bytes(items), path)
  invisible(path)
}

# A .trees file of the example genealogy, without edge indexes unless `indexed`, in which case
# the library adds them (load, build the indexes, dump).
example_file <- function(..., indexed = TRUE, path = tempfile(fileext = ".trees")) {
  write_store(path, example_items(...))
  if (indexed) {
    ts <- tc_to_ts(tc_load(path), build_indexes = TRUE)
    ts_dump(ts, path)
  }
  path
}

# The expected summary of the example genealogy.
example_summary <- list(
  num_provenances = 1, num_populations = 1, num_migrations = 0, num_individuals = 2,
  num_samples = 4, num_nodes = 8, num_edges = 8, num_trees = 2, num_sites = 2,
  num_mutations = 2, sequence_length = 10, time_units = "generations", min_time = 0,
  max_time = 4
)

# Raw entry points, reached by their registered names.
entry <- function(name, ...) .Call(paste0("_RcppRamix_", name), ..., PACKAGE = "RcppRamix")

# The condition an expression raises (or NULL).
condition_of <- function(expr) tryCatch({ expr; NULL }, error = function(e) e)

# The library's version as a version record: the release this package is (its DESCRIPTION).
package_version_record <- function() {
  v <- unlist(packageVersion("RcppRamix"))
  c(major = v[1], minor = v[2], patch = v[3])
}

# The error's message must be exactly `text`: nothing added before or after it.
expect_error_text <- function(expr, text) {
  e <- condition_of(expr)
  expect_s3_class(e, "error")
  expect_identical(conditionMessage(e), text)
  invisible(e)
}

# A handle whose finalizer has run while R code still holds it: a second (R-level) finalizer
# on the same external pointer keeps it, and both run in the same collection.
finalized_handle <- function(make) {
  kept <- new.env()
  local({
    handle <- make()
    reg.finalizer(handle, function(x) assign("handle", x, envir = kept))
    NULL
  })
  for (i in 1:3) gc(full = TRUE)
  kept$handle
}

# The library's bug-report text, as it ends every bug-assertion message.
bug_report_text <- paste0(
  "If you are using ramix directly please open an issue on GitHub, ideally with a ",
  "reproducible example. (https://github.com/ramix-dev/ramix/issues) If you are using ",
  "software that uses ramix, please report an issue to that software's issue tracker, at ",
  "least initially."
)
