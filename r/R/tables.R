#' Tables as data frames
#'
#' Each function returns one table of a tree sequence or table collection as a
#' data frame with one column per table column, in the library's column order.
#' `ts_tables()` returns all eight tables and the collection's own values in
#' one list, in the form [tc_from_tables()] takes back.
#'
#' Ids are 0-based, as in the library: row `i` of a table (the `i`-th row, 1-based
#' in R) is the row with id `i - 1`, and the data frame's row names are these ids.
#' A reference to no row (a node without population or individual, a mutation
#' without parent) is `-1`.
#'
#' Columns:
#' * nodes: `flags` (integer bits), `is_sample` (logical, bit 0 of `flags`),
#'   `time`, `population`, `individual`, `metadata`;
#' * edges: `left`, `right`, `parent`, `child`, `metadata`;
#' * sites: `position`, `ancestral_state` (character), `metadata`;
#' * mutations: `site`, `node`, `parent`, `time` (`NA` when unknown),
#'   `derived_state` (character), `metadata`;
#' * migrations: `left`, `right`, `node`, `source`, `dest`, `time`, `metadata`;
#' * individuals: `flags`, `location` (a list of numeric vectors), `parents` (a
#'   list of integer vectors of individual ids), `metadata`;
#' * populations: `metadata`;
#' * provenances: `timestamp`, `record` (character).
#'
#' Metadata is a list column of raw vectors, one per row; when the table's
#' metadata schema declares the JSON codec it is a character column of the JSON
#' text instead. The schema itself, when there is one, is the data frame's
#' attribute `metadata_schema`.
#'
#' @param x A tree sequence ([ts_load()], [ts_simulate()], ...) or a table
#'   collection ([tc_load()], [ts_to_tc()], ...).
#' @return A data frame; `ts_tables()` a list of the eight data frames (`nodes`,
#'   `edges`, `sites`, `mutations`, `migrations`, `individuals`, `populations`,
#'   `provenances`) and `sequence_length`, `time_units`, `metadata` (raw) and
#'   `metadata_schema`.
#' @seealso [tc_from_tables()] for the way back.
#' @examples
#' ts <- ts_simulate(samples = 6, length = 1e4, recombination_rate = 1e-7,
#'                   mutation_rate = 1e-7, seed = 1)
#' head(ts_nodes(ts))
#' head(ts_edges(ts))
#' ts_mutations(ts)[1:3, c("site", "node", "derived_state")]
#' # The samples and their times
#' subset(ts_nodes(ts), is_sample, select = time)
#' @name ts_tables
NULL

.table_names <- c("nodes", "edges", "sites", "mutations", "migrations", "individuals",
                  "populations", "provenances")

.check_handle <- function(x) {
  if (!inherits(x, c("ramix_treeseq", "ramix_table_collection"))) {
    stop("`x` must be a tree sequence or a table collection", call. = FALSE)
  }
  x
}

# A list of equally long columns as a data frame whose row names are the 0-based ids.
.as_frame <- function(columns) {
  n <- if (length(columns) > 0L) length(columns[[1L]]) else 0L
  schema <- attr(columns, "metadata_schema")
  attr(columns, "metadata_schema") <- NULL
  out <- structure(columns, class = "data.frame", row.names = .set_row_names(n))
  # 0:(n - 1) is a compact sequence: the ids cost nothing however long the table.
  if (n > 0L) attr(out, "row.names") <- 0:(n - 1L)
  if (!is.null(schema)) attr(out, "metadata_schema") <- schema
  out
}

.table_frame <- function(x, name) {
  columns <- .Call(`_RcppRamix_tables_ptr_table`, .check_handle(x), name)
  if (name == "nodes") {
    schema <- attr(columns, "metadata_schema")
    columns <- c(columns[1L], list(is_sample = bitwAnd(columns$flags, 1L) != 0L), columns[-1L])
    attr(columns, "metadata_schema") <- schema
  }
  .as_frame(columns)
}

#' @rdname ts_tables
#' @export
ts_nodes <- function(x) .table_frame(x, "nodes")

#' @rdname ts_tables
#' @export
ts_edges <- function(x) .table_frame(x, "edges")

#' @rdname ts_tables
#' @export
ts_sites <- function(x) .table_frame(x, "sites")

#' @rdname ts_tables
#' @export
ts_mutations <- function(x) .table_frame(x, "mutations")

#' @rdname ts_tables
#' @export
ts_migrations <- function(x) .table_frame(x, "migrations")

#' @rdname ts_tables
#' @export
ts_individuals <- function(x) .table_frame(x, "individuals")

#' @rdname ts_tables
#' @export
ts_populations <- function(x) .table_frame(x, "populations")

#' @rdname ts_tables
#' @export
ts_provenances <- function(x) .table_frame(x, "provenances")

#' @rdname ts_tables
#' @export
ts_tables <- function(x) {
  tables <- lapply(.table_names, function(name) .table_frame(x, name))
  names(tables) <- .table_names
  c(tables, .Call(`_RcppRamix_tables_ptr_header`, x))
}

#' Build a table collection from data frames
#'
#' The reverse of [ts_tables()]: every table is a data frame (or a list of
#' equally long columns) with the columns that [ts_nodes()] and the other table
#' functions return; extra columns are ignored. Ids are 0-based, `-1` for none.
#' A table left `NULL` is empty. Optional columns may be left out: node
#' `flags` (or `is_sample`, which becomes bit 0 of the flags), `population`
#' and `individual` (`-1`), mutation `parent` (`-1`) and `time` (unknown),
#' individual `flags`, `location` and `parents`, and every `metadata` column.
#' Metadata may be a list of raw vectors or a character vector; a data frame's
#' attribute `metadata_schema` becomes the table's schema.
#'
#' The new collection is checked with the library's integrity check; the first
#' violation is raised with its table and its (0-based) row, for example
#' `tc_from_tables: edges row 3 (0-based): Bad edge interval where right <= left`.
#' `check = "basic"` asks for finite values, references in range and sane
#' intervals, which any table collection needs; `check = "tree_sequence"` asks
#' for everything [tc_to_ts()] demands (sorted tables, the trees, mutation
#' parents). When the edges are sorted their indexes are built, so that
#' [tc_to_ts()] takes the collection as it is; otherwise sort it first with
#' [tc_sort()].
#'
#' @param nodes,edges,sites,mutations,individuals,populations,migrations,provenances
#'   The tables.
#' @param sequence_length The length of the genome; by default the largest
#'   right end of an edge.
#' @param time_units Units of time, a string.
#' @param metadata,metadata_schema The collection's own metadata (raw or a
#'   string) and its schema (a string).
#' @param check `"basic"` or `"tree_sequence"`.
#' @return A table collection (class `ramix_table_collection`).
#' @examples
#' ts <- ts_simulate(samples = 6, length = 1e4, recombination_rate = 1e-7,
#'                   mutation_rate = 1e-7, seed = 1)
#' tc <- do.call(tc_from_tables, ts_tables(ts))
#' tc
#' # Edit a table: drop the mutations above the first mutation's node.
#' tables <- ts_tables(ts)
#' tables$mutations <- subset(tables$mutations, node != node[1])
#' tables$mutations$parent <- -1L
#' ts2 <- tc_to_ts(do.call(tc_from_tables, tables), compute_mutation_parents = TRUE)
#' ts_num_mutations(ts2)
#' # A broken table is refused with its row.
#' tables <- ts_tables(ts)
#' tables$edges$right[4] <- tables$edges$left[4]
#' try(do.call(tc_from_tables, tables))
#' @export
tc_from_tables <- function(nodes, edges, sites = NULL, mutations = NULL, migrations = NULL,
                           individuals = NULL, populations = NULL, provenances = NULL,
                           sequence_length = NULL, time_units = "", metadata = NULL,
                           metadata_schema = NULL, check = c("basic", "tree_sequence")) {
  check <- match.arg(check)
  tables <- list(nodes = nodes, edges = edges, sites = sites, mutations = mutations,
                 migrations = migrations, individuals = individuals,
                 populations = populations, provenances = provenances)
  for (name in names(tables)) {
    t <- tables[[name]]
    if (!is.null(t) && !is.list(t)) {
      stop(sprintf("tc_from_tables: `%s` must be a data frame or a list of columns", name),
           call. = FALSE)
    }
  }
  tables$nodes <- .sample_flags(nodes)
  if (is.null(sequence_length)) {
    if (is.null(edges$right) || length(edges$right) == 0L) {
      stop("tc_from_tables: give `sequence_length` (there are no edges to take it from)",
           call. = FALSE)
    }
    sequence_length <- max(edges$right)
  }
  if (!is.numeric(sequence_length) || length(sequence_length) != 1L || is.na(sequence_length)) {
    stop("tc_from_tables: `sequence_length` must be a single number", call. = FALSE)
  }
  if (!is.character(time_units) || length(time_units) != 1L || is.na(time_units)) {
    stop("tc_from_tables: `time_units` must be a single string", call. = FALSE)
  }
  spec <- c(lapply(tables, function(t) if (is.null(t)) NULL else .keep_schema(t)),
            list(sequence_length = as.double(sequence_length), time_units = time_units,
                 metadata = metadata, metadata_schema = metadata_schema))
  options <- if (check == "basic") 0L else .check_tree_sequence
  .as_tables(.named_call("tc_from_tables", .Call(`_RcppRamix_tc_ptr_from_tables`, spec, options)))
}

# The integrity options a tree sequence demands: tables sorted, indexes, the trees and the
# stored mutation parents.
.check_tree_sequence <- bitwOr(bitwOr(64L, 128L), 256L)

# A data frame as a plain list of its columns, its metadata schema kept.
.keep_schema <- function(t) {
  schema <- attr(t, "metadata_schema")
  out <- as.list(t)
  attr(out, "row.names") <- NULL
  attr(out, "metadata_schema") <- schema
  out
}

# Nodes may give their sample status as `flags`, as `is_sample`, or both if they agree.
.sample_flags <- function(nodes) {
  if (is.null(nodes) || is.null(nodes$is_sample)) {
    return(nodes)
  }
  is_sample <- nodes$is_sample
  if (!is.logical(is_sample) || anyNA(is_sample)) {
    stop("tc_from_tables: `nodes$is_sample` must be TRUE or FALSE in every row", call. = FALSE)
  }
  if (is.null(nodes$flags)) {
    nodes$flags <- as.integer(is_sample)
    return(nodes)
  }
  bad <- which((nodes$flags %% 2 == 1) != is_sample)
  if (length(bad) > 0L) {
    stop(sprintf("tc_from_tables: nodes row %d (0-based): `is_sample` and bit 0 of `flags` disagree",
                 bad[[1L]] - 1L), call. = FALSE)
  }
  nodes
}

#' Sort a table collection
#'
#' Puts a copy of the tables in the order a tree sequence needs (edges by the
#' time of their parent, then parent, child and left end; sites by position;
#' mutations by site, parents first; migrations by time) and builds the edge
#' indexes, as the command `ramix sort` does. The argument is not changed.
#'
#' @param tc A table collection.
#' @return A new, sorted and indexed table collection.
#' @examples
#' ts <- ts_simulate(samples = 6, length = 1e4, recombination_rate = 1e-7, seed = 1)
#' tables <- ts_tables(ts)
#' tables$edges <- tables$edges[rev(seq_len(nrow(tables$edges))), ]
#' tc <- tc_sort(do.call(tc_from_tables, tables))
#' ts_num_trees(tc_to_ts(tc))
#' @export
tc_sort <- function(tc) {
  .as_tables(.named_call("tc_sort", .Call(`_RcppRamix_tc_ptr_sort`, .check_tables(tc))))
}

# Node ids from R: whole numbers, NULL allowed where `null_ok`.
.node_ids <- function(ids, what, null_ok = FALSE) {
  if (is.null(ids) && null_ok) {
    return(NULL)
  }
  if (!is.numeric(ids) || anyNA(ids) || any(ids != round(ids)) ||
      any(abs(ids) > .Machine$integer.max)) {
    stop(sprintf("`%s` must be a vector of whole node ids (0-based)", what), call. = FALSE)
  }
  as.integer(ids)
}

# Node ids must name nodes of `ts`: the first that does not is named, with the valid range.
.check_node_range <- function(ids, ts, what) {
  n <- ts_num_nodes(ts)
  bad <- which(ids < 0L | ids >= n)
  if (length(bad) > 0L) {
    stop(sprintf("%s: node %d is out of range: ids are 0-based, from 0 to %d", what,
                 ids[[bad[[1L]]]], n - 1L), call. = FALSE)
  }
  ids
}

# Runs a native operation, naming the R function in its error.
.named_call <- function(name, expr) {
  tryCatch(expr, error = function(e) {
    stop(sprintf("%s: %s", name, conditionMessage(e)), call. = FALSE)
  })
}

#' Simplify, subset and combine tree sequences
#'
#' `ts_simplify()` reduces a tree sequence to the history of the given samples,
#' as the C function `rmx_table_collection_simplify()` and the command
#' `ramix simplify` do: the samples become nodes `0, 1, ...` in the order given
#' (unless `filter_nodes = FALSE`), and the options are the library's. Like
#' the library, nothing is filtered by default; `filter_sites`,
#' `filter_populations` and `filter_individuals` drop what the kept nodes no
#' longer use.
#'
#' `ts_subset()` keeps only the listed nodes (which become nodes `0, 1, ...` in
#' the order given), the edges between them, their mutations and what those
#' name.
#'
#' `ts_union()` adds to `ts` the history that only `other` has. `node_mapping`
#' gives, for every node of `other` (in id order), its id in `ts` or `-1` (or
#' `NA`) for a node that only `other` has.
#'
#' Every result is a new tree sequence; the arguments are not changed.
#'
#' @param ts,other Tree sequences.
#' @param samples Sample node ids (0-based); `NULL` for every sample.
#' @param filter_sites,filter_populations,filter_individuals Drop the sites
#'   without mutations, the populations and the individuals no kept node names.
#' @param filter_nodes If `FALSE`, every node is kept with its id.
#' @param keep_unary Keep nodes with a single child.
#' @param keep_unary_in_individuals Keep such nodes only when they belong to an
#'   individual.
#' @param keep_input_roots Keep the oldest ancestors of the samples.
#' @param reduce_to_site_topology Keep only the topology that sites can see.
#' @param keep_sample_flags Keep the input's sample flags instead of flagging
#'   exactly the given samples.
#' @param node_map If `TRUE`, return the node map as well.
#' @param nodes Node ids (0-based) to keep, in their new order.
#' @param keep_unreferenced Keep individuals, populations and sites nothing
#'   refers to any more.
#' @param change_populations If `FALSE`, populations keep their ids.
#' @param node_mapping See above.
#' @param check_shared If `TRUE`, the history the two share must agree.
#' @param keep_population_ids,add_all_edges,add_all_mutations The library's
#'   union options.
#' @return A tree sequence; `ts_simplify(node_map = TRUE)` a list of `ts` and
#'   `node_map`, the new id of every input node (or `-1`).
#' @examples
#' ts <- ts_simulate(samples = 10, length = 1e5, recombination_rate = 1e-8,
#'                   mutation_rate = 1e-8, seed = 2)
#' small <- ts_simplify(ts, samples = 0:3, filter_sites = TRUE)
#' ts_num_samples(small)
#' s <- ts_simplify(ts, samples = c(5, 2), node_map = TRUE)
#' s$node_map[c(6, 3)]
#' sub <- ts_subset(ts, ts_samples(ts))
#' ts_num_edges(sub)
#' both <- ts_union(ts, ts, node_mapping = seq_len(ts_num_nodes(ts)) - 1)
#' ts_num_nodes(both) == ts_num_nodes(ts)
#' @name ts_simplify
NULL

#' @rdname ts_simplify
#' @export
ts_simplify <- function(ts, samples = NULL, filter_sites = FALSE, filter_populations = FALSE,
                        filter_individuals = FALSE, filter_nodes = TRUE, keep_unary = FALSE,
                        keep_unary_in_individuals = FALSE, keep_input_roots = FALSE,
                        reduce_to_site_topology = FALSE, keep_sample_flags = FALSE,
                        node_map = FALSE) {
  .check_treeseq(ts)
  samples <- .node_ids(samples, "samples", null_ok = TRUE)
  options <- .bits(
    list(filter_sites = filter_sites, filter_populations = filter_populations,
         filter_individuals = filter_individuals,
         reduce_to_site_topology = reduce_to_site_topology, keep_unary = keep_unary,
         keep_input_roots = keep_input_roots,
         keep_unary_in_individuals = keep_unary_in_individuals,
         no_filter_nodes = !.flag(filter_nodes, "filter_nodes"),
         keep_sample_flags = keep_sample_flags),
    c(1L, 2L, 4L, 8L, 16L, 32L, 64L, 128L, 256L)
  )
  out <- .named_call("ts_simplify", .Call(`_RcppRamix_ts_ptr_simplify`, ts, samples, options,
                                          .flag(node_map, "node_map")))
  if (isTRUE(node_map)) {
    out$ts <- .as_treeseq(out$ts)
    return(out)
  }
  .as_treeseq(out)
}

#' @rdname ts_simplify
#' @export
ts_subset <- function(ts, nodes, keep_unreferenced = FALSE, change_populations = TRUE) {
  .check_treeseq(ts)
  nodes <- .node_ids(nodes, "nodes")
  options <- .bits(
    list(change_populations = !.flag(change_populations, "change_populations"),
         keep_unreferenced = keep_unreferenced),
    c(1L, 2L)
  )
  .as_treeseq(.named_call("ts_subset", .Call(`_RcppRamix_ts_ptr_subset`, ts, nodes, options)))
}

#' @rdname ts_simplify
#' @export
ts_union <- function(ts, other, node_mapping, check_shared = TRUE, keep_population_ids = FALSE,
                     add_all_edges = FALSE, add_all_mutations = FALSE) {
  .check_treeseq(ts)
  .check_treeseq(other)
  if (!is.numeric(node_mapping) && !all(is.na(node_mapping))) {
    stop("`node_mapping` must be a vector of node ids (0-based, -1 or NA for none)",
         call. = FALSE)
  }
  node_mapping <- as.double(node_mapping)
  node_mapping[is.na(node_mapping)] <- -1
  node_mapping <- .node_ids(node_mapping, "node_mapping")
  options <- .bits(
    list(check_shared = !.flag(check_shared, "check_shared"),
         keep_population_ids = keep_population_ids, add_all_edges = add_all_edges,
         add_all_mutations = add_all_mutations),
    c(1L, 2L, 4L, 8L)
  )
  .as_treeseq(.named_call("ts_union", .Call(`_RcppRamix_ts_ptr_union`, ts, other, node_mapping,
                                            options)))
}
