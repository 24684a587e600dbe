# Tables as data frames and back, the table operations and the tree arrays, compared with the
# command-line tool, with naive computations from the edge table and with each other.

ramix_tool <- function() {
  tool <- Sys.getenv("RAMIX_TOOL")
  skip_if(tool == "" || !file.exists(tool), "the command-line tool is not at hand")
  tool
}

run_tool <- function(...) {
  status <- system2(ramix_tool(), c(...), stdout = TRUE, stderr = TRUE)
  expect_null(attr(status, "status"))
  status
}

# Genealogies of several shapes: many trees, recurrent mutations, a discrete genome, and the
# hand-made example with individuals, metadata and a provenance.
shapes <- function() {
  list(
    many_trees = ts_simulate(samples = 12, length = 1e5, recombination_rate = 2e-8,
                             mutation_rate = 2e-8, seed = 11),
    finite_sites = ts_simulate(samples = 8, length = 5e3, recombination_rate = 1e-7,
                               mutation_rate = 5e-7, seed = 12, finite_sites = TRUE),
    discrete = ts_simulate(samples = 5, length = 2e4, recombination_rate = 5e-8,
                           mutation_rate = 5e-8, seed = 13, discrete_genome = TRUE),
    example = ts_load(example_file(node_metadata = c("a", "", "bc", "", "", "", "", "d")))
  )
}

# The tables the way `ramix tables` prints them: tab-separated after the schema lines.
tool_table <- function(file, name) {
  lines <- run_tool("tables", file, name)
  start <- grep("^id\t", lines)
  utils::read.delim(text = lines[start:length(lines)], colClasses = "character", quote = "")
}

test_that("every table reads as the library holds it, column by column", {
  for (shape in names(shapes())) {
    ts <- shapes()[[shape]]
    file <- tempfile(fileext = ".trees")
    ts_dump(ts, file)
    nodes <- ts_nodes(ts)
    want <- tool_table(file, "nodes")
    expect_equal(nrow(nodes), nrow(want), info = shape)
    expect_identical(rownames(nodes), want$id, info = shape)
    expect_identical(as.integer(nodes$is_sample), as.integer(want$is_sample), info = shape)
    expect_equal(nodes$time, as.numeric(want$time), tolerance = 1e-6, info = shape)
    expect_identical(nodes$population, as.integer(want$population), info = shape)
    expect_identical(nodes$individual, as.integer(want$individual), info = shape)
    expect_identical(vapply(nodes$metadata, rawToChar, ""), want$metadata, info = shape)
    edges <- ts_edges(ts)
    want <- tool_table(file, "edges")
    for (col in c("left", "right")) {
      expect_equal(edges[[col]], as.numeric(want[[col]]), tolerance = 1e-6, info = shape)
    }
    expect_identical(edges$parent, as.integer(want$parent), info = shape)
    expect_identical(edges$child, as.integer(want$child), info = shape)
    sites <- ts_sites(ts)
    want <- tool_table(file, "sites")
    expect_equal(sites$position, as.numeric(want$position), tolerance = 1e-6, info = shape)
    expect_identical(sites$ancestral_state, want$ancestral_state, info = shape)
    expect_equal(sites$position, ts_site_positions(ts))
    mutations <- ts_mutations(ts)
    want <- tool_table(file, "mutations")
    for (col in c("site", "node", "parent")) {
      expect_identical(mutations[[col]], as.integer(want[[col]]), info = shape)
    }
    expect_identical(mutations$derived_state, want$derived_state, info = shape)
    # Each table's rows are its ids, and the summary's counts are its sizes.
    counts <- ts_summary(ts)
    for (name in c("nodes", "edges", "sites", "mutations", "migrations", "individuals",
                   "populations", "provenances")) {
      frame <- ts_tables(ts)[[name]]
      expect_equal(nrow(frame), counts[[paste0("num_", name)]], info = paste(shape, name))
      if (nrow(frame) > 0) expect_identical(rownames(frame), as.character(seq_len(nrow(frame)) - 1L))
    }
  }
})

test_that("tables go back into an equal collection, and the same for a table collection", {
  for (shape in names(shapes())) {
    ts <- shapes()[[shape]]
    tables <- ts_tables(ts)
    for (check in c("basic", "tree_sequence")) {
      tc <- do.call(tc_from_tables, c(tables, check = check))
      expect_identical(ts_tables(tc), tables, info = paste(shape, check))
    }
    # The collection from the tables makes the same tree sequence, byte for byte in its
    # tables, as the original.
    again <- tc_to_ts(do.call(tc_from_tables, tables), build_indexes = TRUE)
    expect_identical(ts_tables(again), tables, info = shape)
    expect_identical(ts_summary(again), ts_summary(ts), info = shape)
    # A table collection reads the same as its tree sequence.
    expect_identical(ts_tables(ts_to_tc(ts)), tables, info = shape)
  }
  example <- ts_load(example_file())
  expect_identical(ts_individuals(example)$metadata, lapply(c("ind0", "ind1"), charToRaw))
  expect_identical(ts_provenances(example)$record, "{\"software\": \"RcppRamix tests\"}")
  expect_identical(ts_tables(example)$time_units, "generations")
  expect_identical(rawToChar(ts_tables(example)$metadata), "ramix example")
})

test_that("optional columns take their defaults and unknown times are NA", {
  ts <- shapes()$finite_sites
  tables <- ts_tables(ts)
  nodes <- tables$nodes[c("is_sample", "time")]
  mutations <- tables$mutations[c("site", "node", "derived_state")]
  tc <- tc_from_tables(nodes, tables$edges, tables$sites, mutations,
                       populations = tables$populations, sequence_length = 5e3)
  got <- ts_tables(tc)
  expect_identical(got$nodes$flags, tables$nodes$flags)
  expect_identical(got$nodes$individual, rep(-1L, nrow(nodes)))
  expect_identical(got$nodes$population, rep(-1L, nrow(nodes)))
  expect_true(all(is.na(got$mutations$time)))
  expect_identical(got$mutations$parent, rep(-1L, nrow(mutations)))
  # Unknown times and recomputed parents make a valid tree sequence again, with the
  # original's genotypes.
  ts2 <- tc_to_ts(tc, compute_mutation_parents = TRUE)
  expect_identical(unname(ts_genotype_matrix(ts2)), unname(ts_genotype_matrix(ts)),
                   ignore_attr = TRUE)
  expect_identical(ts_mutations(ts2)$parent, tables$mutations$parent)
  # Any NA or NaN time is the unknown time; doubles that are whole are accepted as ids.
  mutations$time <- NaN
  mutations$node <- as.double(mutations$node)
  tc <- tc_from_tables(nodes, tables$edges, tables$sites, mutations,
                       populations = tables$populations, sequence_length = 5e3)
  expect_true(all(is.na(ts_mutations(tc)$time)))
  expect_identical(ts_mutations(tc)$node, tables$mutations$node)
})

test_that("metadata is raw, or JSON text when the schema says so, and keeps its schema", {
  ts <- shapes()$many_trees
  tables <- ts_tables(ts)
  json <- '{"codec" : "json", "type": "object"}'
  n <- nrow(tables$nodes)
  tables$nodes$metadata <- sprintf('{"name": "node%d"}', seq_len(n) - 1L)
  attr(tables$nodes, "metadata_schema") <- json
  tables$edges$metadata <- rep(list(as.raw(c(0, 1, 255))), nrow(tables$edges))
  attr(tables$edges, "metadata_schema") <- '{"codec":"struct"}'
  tc <- do.call(tc_from_tables, tables)
  nodes <- ts_nodes(tc)
  expect_type(nodes$metadata, "character")
  expect_identical(nodes$metadata[3], '{"name": "node2"}')
  expect_identical(attr(nodes, "metadata_schema"), json)
  edges <- ts_edges(tc)
  expect_type(edges$metadata, "list")
  expect_identical(edges$metadata[[5]], as.raw(c(0, 1, 255)))
  expect_identical(attr(edges, "metadata_schema"), '{"codec":"struct"}')
  expect_identical(ts_tables(tc), tables)
  file <- tempfile(fileext = ".trees")
  tc_dump(tc, file)
  expect_identical(tool_table(file, "nodes")$metadata[3], '{"name": "node2"}')
})

test_that("the first violation is reported with its table and 0-based row", {
  ts <- shapes()$many_trees
  good <- ts_tables(ts)
  cases <- list(
    list(function(t) { t$edges$right[5] <- t$edges$left[5]; t },
         "edges row 4 (0-based): Bad edge interval where right <= left. (RMX_ERR_BAD_EDGE_INTERVAL)"),
    list(function(t) { t$edges$child[3] <- 10000L; t },
         "edges row 2 (0-based): Node out of bounds. (RMX_ERR_NODE_OUT_OF_BOUNDS)"),
    list(function(t) { t$nodes$time[8] <- Inf; t },
         "nodes row 7 (0-based): Times must be finite. (RMX_ERR_TIME_NONFINITE)"),
    list(function(t) { t$mutations$site[10] <- -1L; t },
         "mutations row 9 (0-based): Site out of bounds. (RMX_ERR_SITE_OUT_OF_BOUNDS)"),
    list(function(t) { t$sites$position[2] <- -1; t },
         "sites row 1 (0-based): Site positions must be between 0 and sequence_length. (RMX_ERR_BAD_SITE_POSITION)"),
    list(function(t) { t$nodes$population[1] <- 3L; t },
         "nodes row 0 (0-based): Population out of bounds. (RMX_ERR_POPULATION_OUT_OF_BOUNDS)")
  )
  for (case in cases) {
    expect_error_text(do.call(tc_from_tables, case[[1]](good)),
                      paste0("tc_from_tables: ", case[[2]]))
  }
  # Order and the trees are checked only when a tree sequence is asked for.
  swapped <- good
  swapped$edges <- good$edges[c(2, 1, 3:nrow(good$edges)), ]
  tc <- do.call(tc_from_tables, swapped)
  e <- condition_of(do.call(tc_from_tables, c(swapped, check = "tree_sequence")))
  expect_match(conditionMessage(e), "^tc_from_tables: edges")
  expect_match(conditionMessage(e), "RMX_ERR_TABLES_NOT_INDEXED|RMX_ERR_EDGES_NOT_SORTED")
  # Sorting repairs it, as the tool's sort does.
  expect_identical(ts_tables(tc_sort(tc))$edges, good$edges)
  wrong_parent <- good
  wrong_parent$mutations$parent[] <- -1L
  if (any(good$mutations$parent != -1L)) {
    expect_match(conditionMessage(condition_of(
      do.call(tc_from_tables, c(wrong_parent, check = "tree_sequence")))),
      "^tc_from_tables: mutations row [0-9]+ \\(0-based\\): .*RMX_ERR_BAD_MUTATION_PARENT")
  }
  bad <- good
  bad$nodes$flags[2] <- 0L
  expect_error_text(do.call(tc_from_tables, bad),
                    "tc_from_tables: nodes row 1 (0-based): `is_sample` and bit 0 of `flags` disagree")
  bad <- good
  bad$edges$parent <- NULL
  expect_error_text(do.call(tc_from_tables, bad), "tc_from_tables: `edges$parent` is missing")
  bad <- good
  bad$edges$parent[2] <- NA
  expect_error_text(do.call(tc_from_tables, bad),
                    "tc_from_tables: `edges$parent` row 1 (0-based) is NA; ids are 0-based, -1 for none")
  bad <- good
  bad$edges$child <- bad$edges$child + 0.5
  expect_match(conditionMessage(condition_of(do.call(tc_from_tables, bad))),
               "`edges$child` row 0 (0-based) is not a whole id", fixed = TRUE)
  bad <- unclass(good$edges)
  bad$left <- bad$left[-1]
  expect_error_text(tc_from_tables(good$nodes, bad, populations = good$populations),
                    "tc_from_tables: `edges$right` has a different number of rows than the other columns")
  bad <- good
  bad$populations$metadata <- NA_character_
  expect_error_text(do.call(tc_from_tables, bad),
                    "tc_from_tables: `populations$metadata` row 0 (0-based) is NA")
  expect_error(tc_from_tables(good$nodes, good$edges[0, ]), "give `sequence_length`")
  expect_error(tc_from_tables(good$nodes, "edges"), "`edges` must be a data frame or a list")
})

test_that("large tables convert without per-row work in R", {
  n <- 2e6
  nodes <- data.frame(time = c(0, 1))
  edges <- list(left = as.double(0:(n - 1)), right = as.double(1:n), parent = rep(1L, n),
                child = rep(0L, n))
  tc <- tc_from_tables(nodes, edges, populations = NULL, sequence_length = n)
  got <- ts_edges(tc)
  expect_identical(got$left, edges$left)
  expect_identical(got$child, edges$child)
  expect_identical(length(got$metadata), as.integer(n))
})

test_that("simplify agrees with the command-line tool, option by option", {
  for (shape in c("many_trees", "finite_sites")) {
    ts <- shapes()[[shape]]
    file <- tempfile(fileext = ".trees")
    ts_dump(ts, file)
    samples <- c(5L, 0L, 3L, 7L)
    cases <- list(
      list(list(), character()),
      list(list(filter_sites = TRUE, filter_populations = TRUE, filter_individuals = TRUE),
           "--filter"),
      list(list(keep_unary = TRUE), "--keep-unary"),
      list(list(keep_input_roots = TRUE), "--keep-input-roots"),
      list(list(filter_nodes = FALSE), "--no-filter-nodes"),
      list(list(reduce_to_site_topology = TRUE), "--reduce-to-site-topology")
    )
    for (case in cases) {
      got <- do.call(ts_simplify, c(list(ts, samples), case[[1]]))
      out <- tempfile(fileext = ".trees")
      run_tool("simplify", "--samples", paste(samples, collapse = ","), case[[2]], file, out)
      want <- ts_tables(ts_load(out))
      have <- ts_tables(got)
      for (name in c("nodes", "edges", "sites", "mutations", "populations", "individuals")) {
        expect_identical(have[[name]], want[[name]], info = paste(shape, case[[2]], name))
      }
    }
    # The node map sends each sample to its place in the list, and every other kept node
    # keeps its time.
    s <- ts_simplify(ts, samples, node_map = TRUE)
    expect_identical(s$node_map[samples + 1L], 0:3)
    kept <- which(s$node_map >= 0L)
    expect_equal(ts_nodes(s$ts)$time[s$node_map[kept] + 1L], ts_nodes(ts)$time[kept])
    expect_identical(ts_num_nodes(s$ts), length(kept))
    expect_identical(ts_samples(ts_simplify(ts)), ts_samples(ts))
  }
  ts <- shapes()$many_trees
  expect_error_text(ts_simplify(ts, c(0, 5000)),
                    sprintf("ts_simplify: sample node 5000 is out of range: ids are 0-based, from 0 to %d",
                            ts_num_nodes(ts) - 1L))
  expect_error(ts_simplify(ts, 0, keep_unary = NA), "`keep_unary` must be TRUE or FALSE")
})

test_that("tc_sort agrees with the command-line tool's sort", {
  ts <- shapes()$finite_sites
  tables <- ts_tables(ts)
  set.seed(3)
  tables$edges <- tables$edges[sample(nrow(tables$edges)), ]
  tc <- do.call(tc_from_tables, tables)
  file <- tempfile(fileext = ".trees")
  out <- tempfile(fileext = ".trees")
  tc_dump(tc, file)
  run_tool("sort", file, out)
  sorted <- tc_sort(tc)
  want <- ts_tables(tc_load(out))
  for (name in c("nodes", "edges", "sites", "mutations")) {
    expect_identical(ts_tables(sorted)[[name]], want[[name]], info = name)
  }
  expect_identical(ts_tables(sorted)$edges, ts_edges(ts))
  # The argument is left as it was.
  expect_identical(as.list(ts_edges(tc)), as.list(tables$edges))
  expect_identical(ts_num_trees(tc_to_ts(sorted)), ts_num_trees(ts))
})

test_that("subset keeps the listed nodes in order and the edges between them", {
  for (shape in c("many_trees", "finite_sites", "example")) {
    ts <- shapes()[[shape]]
    set.seed(7)
    n <- ts_num_nodes(ts)
    nodes <- sort(sample(n, max(2L, n %/% 2L)) - 1L)
    # Keep the samples so that the result is a genealogy of them.
    nodes <- sort(union(ts_samples(ts), nodes))
    sub <- ts_subset(ts, nodes)
    new_id <- match(seq_len(n) - 1L, nodes) - 1L
    e <- ts_edges(ts)
    keep <- e$parent %in% nodes & e$child %in% nodes
    want <- data.frame(left = e$left[keep], right = e$right[keep],
                       parent = new_id[e$parent[keep] + 1L], child = new_id[e$child[keep] + 1L])
    got <- ts_edges(sub)
    want <- want[order(ts_nodes(sub)$time[want$parent + 1L], want$parent, want$child, want$left), ]
    expect_equal(unname(as.list(got[c("left", "right", "parent", "child")])),
                 unname(as.list(want)), info = shape)
    expect_equal(ts_nodes(sub)$time, ts_nodes(ts)$time[nodes + 1L], info = shape)
    m <- ts_mutations(ts)
    expect_identical(ts_num_mutations(sub), sum(m$node %in% nodes), info = shape)
  }
  ts <- shapes()$many_trees
  expect_error_text(ts_subset(ts, c(1, -2)),
                    sprintf("ts_subset: node -2 is out of range: ids are 0-based, from 0 to %d",
                            ts_num_nodes(ts) - 1L))
})

test_that("union adds only what the other has and checks the shared history", {
  ts <- shapes()$many_trees
  n <- ts_num_nodes(ts)
  same <- ts_union(ts, ts, seq_len(n) - 1L)
  expect_identical(ts_tables(same)[c("nodes", "edges", "sites")],
                   ts_tables(ts)[c("nodes", "edges", "sites")])
  # Two halves of the samples, simplified without renumbering, give back the whole: the
  # second half's nodes are mapped onto the first's where both have them.
  a <- ts_simplify(ts, 0:5, filter_nodes = FALSE, keep_sample_flags = FALSE)
  b <- ts_simplify(ts, 6:11, filter_nodes = FALSE, keep_sample_flags = FALSE)
  mapping <- ifelse(ts_nodes(b)$time > 0 | seq_len(n) <= 6, seq_len(n) - 1L, -1L)
  both <- ts_union(a, b, mapping, check_shared = FALSE)
  expect_identical(ts_num_nodes(both), n + 6L)
  expect_identical(ts_num_samples(both), 12L)
  with_na <- ifelse(mapping < 0L, NA, mapping)
  expect_identical(ts_tables(ts_union(a, b, with_na, check_shared = FALSE))[c("nodes", "edges")],
                   ts_tables(both)[c("nodes", "edges")])
  tables <- ts_tables(ts)
  tables$nodes$time[n] <- tables$nodes$time[n] * 2
  other <- tc_to_ts(do.call(tc_from_tables, tables))
  expect_match(conditionMessage(condition_of(ts_union(ts, other, seq_len(n) - 1L))),
               "^ts_union: .*RMX_ERR_UNION_DIFF_HISTORIES")
  expect_error_text(ts_union(ts, ts, 0:3),
                    sprintf("ts_union: `node_mapping` must give one id per node of `other` (%d)", n))
  expect_error_text(ts_union(ts, ts, c(seq_len(n - 1L), n + 5L)),
                    sprintf("ts_union: `node_mapping` entry %d (node %d of `other`) is out of range: ids are 0-based, from 0 to %d, or -1 for a node only `other` has",
                            n, n - 1L, n - 1L))
})

# The parent of every node in the tree covering x, from the edge table alone.
naive_parents <- function(edges, n, x) {
  parent <- rep(-1L, n)
  on <- edges$left <= x & x < edges$right
  parent[edges$child[on] + 1L] <- edges$parent[on]
  parent
}

test_that("tree arrays match the trees rebuilt from the edge table", {
  for (shape in names(shapes())) {
    ts <- shapes()[[shape]]
    edges <- ts_edges(ts)
    n <- ts_num_nodes(ts)
    breaks <- ts_breakpoints(ts)
    for (i in unique(c(0, seq_len(min(ts_num_trees(ts), 15)) - 1, ts_num_trees(ts) - 1))) {
      tree <- ts_tree(ts, i)
      expect_identical(tree$index, as.integer(i))
      expect_equal(unname(tree$interval), breaks[i + 1:2])
      expect_identical(tree$parent, naive_parents(edges, n, breaks[i + 1L]), info = shape)
      expect_identical(ts_tree_at(ts, mean(breaks[i + 1:2]))$parent, tree$parent)
      # Children and siblings describe the same tree as the parents.
      for (u in which(tree$left_child >= 0L) - 1L) {
        kids <- integer()
        v <- tree$left_child[u + 1L]
        while (v != -1L) {
          kids <- c(kids, v)
          v <- tree$right_sib[v + 1L]
        }
        expect_setequal(kids, which(tree$parent == u) - 1L)
        expect_identical(tree$right_child[u + 1L], kids[length(kids)])
      }
      expect_true(all(tree$parent[tree$roots + 1L] == -1L))
      expect_equal(tree$time, ts_nodes(ts)$time)
    }
  }
  ts <- shapes()$many_trees
  expect_error_text(ts_tree(ts, ts_num_trees(ts)),
                    sprintf("ts_tree: tree index %d is out of range: indexes are 0-based, from 0 to %d",
                            ts_num_trees(ts), ts_num_trees(ts) - 1L))
  expect_error_text(ts_tree_at(ts, 1e5), "ts_tree_at: position 100000 is outside the genome [0, 100000)")
})

test_that("all trees of a region come as a multiPhylo, with a limit", {
  skip_if_not_installed("ape")
  ts <- shapes()$many_trees
  breaks <- ts_breakpoints(ts)
  from <- breaks[3] + 1
  to <- breaks[9]
  trees <- ts_trees_phylo(ts, from, to)
  expect_s3_class(trees, "multiPhylo")
  expect_identical(names(trees), as.character(2:7))
  for (i in 2:7) {
    expect_equal(trees[[as.character(i)]], ts_tree_phylo(ts, i))
  }
  expect_equal(attr(trees, "intervals")$left, breaks[3:8])
  expect_length(ts_trees_phylo(ts), ts_num_trees(ts))
  expect_error_text(ts_trees_phylo(ts, max_trees = 3),
                    sprintf("ts_trees_phylo: %d trees overlap [0, Inf), more than max_trees = 3; narrow the region or raise max_trees",
                            ts_num_trees(ts)))
})

test_that("windowed results carry numeric windows, and every plot draws", {
  ts <- shapes()$many_trees
  sets <- list(a = 0:5, b = 6:11)
  windows <- c(0, 1e4, 5e4, 1e5)
  for (stat in list(ts_diversity(ts, sets, windows = windows),
                    ts_divergence(ts, sets, windows = windows),
                    ts_tajimas_d(ts, sets, windows = windows),
                    ts_fst(ts, sets, windows = windows),
                    ts_afs(ts, windows = windows))) {
    expect_identical(attr(stat, "start"), windows[-4])
    expect_identical(attr(stat, "end"), windows[-1])
    frame <- as.data.frame(stat)
    expect_identical(frame$start, windows[-4])
    expect_equal(unname(as.matrix(frame[-(1:2)])), unname(unclass(stat)), ignore_attr = TRUE)
  }
  pi <- ts_diversity(ts, sets, windows = "trees")
  expect_identical(attr(pi, "end"), ts_breakpoints(ts)[-1])
  expect_output(print(pi), "window")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(plot(pi), pi)
  afs <- ts_afs(ts, polarised = TRUE)
  expect_identical(plot(afs), afs)
  expect_identical(plot(ts_afs(ts)), ts_afs(ts))
  expect_error(plot(afs, window = 2), "`window` must be a row of the spectrum, from 1 to 1")
  skip_if_not_installed("ape")
  expect_identical(plot(ts, position = 5e4), ts)
})

test_that("load and dump errors name the function and the file", {
  missing <- file.path(tempdir(), "no-such.trees")
  expect_error_text(ts_load(missing),
                    sprintf("ts_load: cannot open '%s': No such file or directory", missing))
  expect_error_text(tc_load(missing),
                    sprintf("tc_load: cannot open '%s': No such file or directory", missing))
  text <- tempfile(fileext = ".trees")
  writeLines("not a store", text)
  expect_error_text(ts_load(text), sprintf("ts_load: cannot load '%s': File not in CVL format", text))
  unwritable <- file.path(tempfile("missing-dir"), "out.trees")
  expect_error_text(ts_dump(ts_load(example_file()), unwritable),
                    sprintf("ts_dump: cannot write '%s': No such file or directory", unwritable))
})
