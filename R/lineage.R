#' Derive a child's folvex record from its parent's
#'
#' Makes the record of an object derived from another one (a subset, a
#' filtered copy): the child inherits the parent's sample metadata
#' (`animal_id`, `species`, `sex`, `age`, `condition`, `tissue`) and its
#' `project` and `researcher`; its `parent_id` and `rds_parent` point at the
#' parent's `object_id` and `rds_self`; its `lineage` is the parent's lineage
#' followed by the parent's id, so that it lists every ancestor's id, oldest
#' first. The child starts without children. Register it in the parent's
#' record with [register_child()].
#'
#' With `inherit_extras = TRUE` the child also gets the parent's extra fields
#' (every field after the 18 standard ones), values unchanged, before its
#' own; an extra field of the child's own (from `extra_keys`) replaces an
#' inherited one of the same name. The fields `parent_ids` and `rds_parents`
#' are never inherited: in a merged parent they name that parent's own
#' parents (see [folvex_parents()]).
#'
#' @param parent The parent's folvex record.
#' @param object_id,rds_self The child's identifier and RDS location.
#' @param date,notes The child's own date and notes.
#' @param extra_keys,extra_values Extra fields of the child, as in
#'   [build_folvex()].
#' @param inherit_extras Whether the child inherits the parent's extra
#'   fields: `TRUE` or `FALSE`.
#'
#' @return The child's record.
#' @seealso [register_child()], [build_folvex()], [merge_folvex()] for an
#'   object made from several.
#' @export
#' @examples
#' parent <- build_folvex("spleen_m12", "spleen_m12.rds", animal_id = "M12",
#'   species = "mouse", tissue = "spleen",
#'   extra_keys = "platform", extra_values = "10x v3")
#' child <- derive_folvex(parent, "spleen_m12_tcells", "spleen_m12_tcells.rds",
#'   notes = "T cells only")
#' child[c("parent_id", "rds_parent", "lineage", "species")]
#' child$platform
#' derive_folvex(parent, "spleen_m12_b", inherit_extras = TRUE)$platform
derive_folvex <- function(parent, object_id, rds_self = NA_character_,
                          date = NA_character_, notes = NA_character_,
                          extra_keys = character(),
                          extra_values = character(),
                          inherit_extras = FALSE) {
  check_folvex(parent, "parent")
  check_flag(inherit_extras, "inherit_extras")
  check_not_own_parent(object_id, parent$object_id, "parent")
  child <- build_folvex(
    object_id, rds_self,
    animal_id = parent$animal_id, species = parent$species,
    sex = parent$sex, age = parent$age, condition = parent$condition,
    tissue = parent$tissue, project = parent$project,
    researcher = parent$researcher, date = date, notes = notes,
    parent_id = parent$object_id, rds_parent = parent$rds_self,
    lineage = expected_lineage(list(parent)),
    extra_keys = extra_keys, extra_values = extra_values
  )
  if (inherit_extras) child <- add_inherited_extras(child, parent)
  child
}

# The child's record with the parent's extra fields placed before its own.
# Only fields whose names cannot clash with the standard ones, the child's
# own extras or the merge fields are taken.
add_inherited_extras <- function(child, parent) {
  n_standard <- length(folvex_field_names())
  standard <- child[seq_len(n_standard)]
  own <- child[-seq_len(n_standard)]
  inherited <- parent[-seq_len(n_standard)]
  drop <- names(inherited) %in% c(names(standard), names(own), merge_fields,
                                  "", NA_character_)
  c(standard, inherited[!drop], own)
}

# The extra fields that name the parents of a merged record.
merge_fields <- c("parent_ids", "rds_parents")

check_not_own_parent <- function(object_id, parent_ids, what) {
  if (is.character(object_id) && length(object_id) == 1L &&
      !is.na(object_id) && object_id %in% parent_ids) {
    stop(sprintf(paste0("`object_id` (%s) is the id of a record in `%s`: ",
                        "a record cannot be its own parent"),
                 encodeString(object_id, quote = "\""), what), call. = FALSE)
  }
}

#' The folvex record of an object combined from several
#'
#' Makes the record of an object made by combining several others: the
#' result of Seurat's `merge()` or of `cbind()` of SingleCellExperiments.
#' The parents' records are kept track of by the representation that
#' [folvex_parents()] describes: `parent_id` and `rds_parent` are `NA`,
#' and two extra fields, `parent_ids` and `rds_parents`, hold every parent's
#' `object_id` and `rds_self` as character vectors, in the order in which
#' the parents are given. Lineage tools follow each of them, and
#' [register_child()] registers the merged record in each parent's record
#' as it does a derived one.
#'
#' The sample metadata (`animal_id`, `species`, `sex`, `age`, `condition`,
#' `tissue`) and `project` and `researcher` are kept where every parent has
#' the same value and `NA` where any two differ. The `lineage` is every
#' ancestor's id, oldest first: the parents taken in the order given, each
#' one's lineage followed by its id, each id kept at its first appearance.
#' The merged record starts without children. With `inherit_extras = TRUE`
#' it also gets the extra fields that every parent holds with the same
#' value (as [derive_folvex()] does for one parent); other extra fields stay
#' in the parents' records.
#'
#' @param parents The parents' folvex records: a list of two or more, each
#'   with its own `object_id`.
#' @param object_id,rds_self The merged object's identifier and RDS
#'   location: single strings.
#' @param ... `date`, `notes`, `extra_keys` and `extra_values`, as in
#'   [build_folvex()], and `inherit_extras` (`FALSE` unless given). The
#'   extra keys cannot be `parent_id`, `rds_parent`, `parent_ids` or
#'   `rds_parents`.
#'
#' @return The merged record.
#' @seealso [merge_provenance()] to set it on a combined object,
#'   [folvex_parents()], [derive_folvex()] for an object made from one.
#' @export
#' @examples
#' a <- build_folvex("pbmc_d1", "pbmc_d1.rds", species = "human",
#'   condition = "control", lineage = "donors")
#' b <- build_folvex("pbmc_d2", "pbmc_d2.rds", species = "human",
#'   condition = "stimulated", lineage = "donors")
#' merged <- merge_folvex(list(a, b), "pbmc_d1_d2", "pbmc_d1_d2.rds",
#'   notes = "two donors")
#' merged[c("species", "condition", "parent_id", "lineage")]
#' merged[c("parent_ids", "rds_parents")]
#' folvex_parents(merged)
#' register_child(a, merged)$children
merge_folvex <- function(parents, object_id, rds_self = NA_character_, ...) {
  merge_records(parents, "parents", object_id, rds_self, ...)
}

# merge_folvex(), with `arg` naming the list of parents in its errors.
merge_records <- function(parents, arg, object_id, rds_self = NA_character_,
                          ...) {
  if (is.list(parents) && validate_folvex(parents)) {
    stop(sprintf(paste0("`%s` must be a list of two or more folvex records, ",
                        "not a single record"), arg), call. = FALSE)
  }
  if (!is.list(parents) || is.object(parents) || length(parents) < 2L) {
    stop_arg(arg, "a list of two or more folvex records", parents)
  }
  for (i in seq_along(parents)) {
    check_folvex(parents[[i]], sprintf("%s[[%d]]", arg, i))
  }
  check_string(object_id, "object_id", na = FALSE)
  if (identical(rds_self, NA)) rds_self <- NA_character_
  check_string(rds_self, "rds_self")
  ids <- vapply(parents, function(p) {
    id <- p[["object_id"]]
    if (is.character(id) && length(id) == 1L) id else NA_character_
  }, "")
  if (anyNA(ids)) {
    stop(sprintf("`%s[[%d]]` has no object_id: every parent must have one",
                 arg, which(is.na(ids))[[1L]]), call. = FALSE)
  }
  if (anyDuplicated(ids)) {
    stop(sprintf("`%s` holds the record %s more than once", arg,
                 encodeString(ids[anyDuplicated(ids)], quote = "\"")),
         call. = FALSE)
  }
  check_not_own_parent(object_id, ids, arg)
  rds <- vapply(parents, function(p) {
    r <- p[["rds_self"]]
    if (is.character(r) && length(r) == 1L) r else NA_character_
  }, "")

  dots <- list(...)
  allowed <- c("date", "notes", "extra_keys", "extra_values", "inherit_extras")
  unknown <- setdiff(names(dots), allowed)
  if (length(dots) && (is.null(names(dots)) || any(names(dots) == "") ||
                       length(unknown))) {
    bad <- if (length(unknown)) paste0("`", unknown, "`", collapse = ", ")
           else "an unnamed argument"
    stop(sprintf("`...` takes %s, not %s",
                 paste0("`", allowed, "`", collapse = ", "), bad),
         call. = FALSE)
  }
  taken <- intersect(as.character(dots$extra_keys),
                     c("parent_id", "rds_parent", merge_fields))
  if (length(taken)) {
    stop(sprintf(paste0("`extra_keys` cannot hold %s: a merged record keeps ",
                        "its parents there"),
                 paste0("\"", taken, "\"", collapse = ", ")), call. = FALSE)
  }

  shared <- lapply(shared_fields, function(field) {
    values <- lapply(parents, `[[`, field)
    first <- values[[1L]]
    agree <- is.character(first) && length(first) == 1L &&
      all(vapply(values, identical, NA, first))
    if (agree) first else NA_character_
  })
  names(shared) <- shared_fields

  inherit <- if (is.null(dots$inherit_extras)) FALSE else dots$inherit_extras
  check_flag(inherit, "inherit_extras")
  dots$inherit_extras <- NULL

  record <- do.call(build_folvex, c(
    list(object_id = object_id, rds_self = rds_self), shared,
    list(parent_id = NA_character_, rds_parent = NA_character_,
         lineage = expected_lineage(parents)),
    dots))
  if (inherit) record <- add_inherited_extras(record, shared_extras(parents))
  record$parent_ids <- unname(ids)
  record$rds_parents <- unname(rds)
  record
}

# The first parent's record with only the extra fields that every parent
# holds with the same value.
shared_extras <- function(parents) {
  n_standard <- length(folvex_field_names())
  first <- parents[[1L]]
  extras <- first[-seq_len(n_standard)]
  agree <- vapply(names(extras), function(name) {
    all(vapply(parents, function(p) identical(p[[name]], extras[[name]]), NA))
  }, NA)
  c(first[seq_len(n_standard)], extras[agree])
}

# The fields that a merged record keeps where every parent agrees.
shared_fields <- c("animal_id", "species", "sex", "age", "condition",
                   "tissue", "project", "researcher")

#' Register a child in its parent's folvex record
#'
#' Adds the child's `object_id` to the parent's `children` and its
#' `rds_self` to the parent's `rds_children`, at the same position. A child
#' already registered keeps its position and gets its RDS location updated.
#'
#' @param parent The parent's folvex record.
#' @param child The child's folvex record, normally made by
#'   [derive_folvex()].
#'
#' @return The parent's record with the child registered; every other field
#'   is as it was.
#' @seealso [derive_folvex()]
#' @export
#' @examples
#' parent <- build_folvex("spleen_m12", "spleen_m12.rds")
#' child <- derive_folvex(parent, "spleen_m12_tcells", "spleen_m12_tcells.rds")
#' parent <- register_child(parent, child)
#' parent[c("children", "rds_children")]
register_child <- function(parent, child) {
  check_folvex(parent, "parent")
  check_folvex(child, "child")
  children <- parent$children
  rds <- as.character(parent$rds_children)
  length(rds) <- length(children)
  at <- match(child$object_id, children, nomatch = length(children) + 1L)
  children[at] <- child$object_id
  rds[at] <- child$rds_self
  parent$children <- children
  parent$rds_children <- rds
  parent
}

#' The parents of a folvex record
#'
#' A record derived from one object names it in `parent_id` and
#' `rds_parent`. A record of an object combined from several (see
#' [merge_folvex()]) cannot name them all in those single-string fields, so
#' it leaves both `NA` and carries two extra fields instead: `parent_ids`,
#' every parent's `object_id`, and `rds_parents`, every parent's `rds_self`,
#' two character vectors in the order in which the parents were given.
#' `folvex_parents()` reads either form; lineage tools follow every parent
#' it lists.
#'
#' @param record A folvex record.
#'
#' @return A data frame with one row per parent and the columns `parent_id`
#'   and `rds_parent`; zero rows for a record without a parent.
#' @export
#' @examples
#' parent <- build_folvex("lymph_m7", "lymph_m7.rds")
#' child <- derive_folvex(parent, "lymph_m7_t", "lymph_m7_t.rds")
#' folvex_parents(child)
#' folvex_parents(parent)
folvex_parents <- function(record) {
  check_folvex(record, "record")
  record_parents(record)
}

# The parents of a record known to be one, by the rule of folvex_parents().
record_parents <- function(record) {
  ids <- record[["parent_ids"]]
  if (!is.null(ids)) {
    rds <- as.character(record[["rds_parents"]])
    length(rds) <- length(ids)
  } else {
    ids <- as.character(record[["parent_id"]])
    rds <- as.character(record[["rds_parent"]])
    keep <- length(ids) == 1L && !is.na(ids)
    ids <- if (keep) ids else character()
    rds <- if (keep) rds[1L] else character()
  }
  data.frame(parent_id = as.character(ids), rds_parent = rds,
             stringsAsFactors = FALSE)
}

# The lineage that a record made from these parents (a list of records, in
# the order given) should carry: every ancestor's id, oldest first. One
# parent gives its lineage followed by its id; several give the union of
# those, in order of first appearance.
expected_lineage <- function(parents) {
  parts <- lapply(parents, function(p) c(as.character(p[["lineage"]]),
                                         as.character(p[["object_id"]])))
  if (length(parts) == 1L) return(parts[[1L]])
  unique(unlist(parts, use.names = FALSE))
}

# ---- Lineage across a project: checks and pictures of a catalog -----------

#' Check the lineage links of a project
#'
#' Looks for broken links between the records of a catalog made by
#' [folvex_catalog()], following every parent of a merged record (see
#' [folvex_parents()]). Each problem is one row:
#'
#' * `sidecar problem`: the catalog could not read the sidecar, or its data
#'   file is missing or not the one saved with it;
#' * `no object_id`: a record read from its sidecar has no `object_id`;
#' * `duplicate id`: several records have the same `object_id`;
#' * `missing parent`: a parent id that no record in the catalog has;
#' * `parent does not list child`: the parent exists but its `children` do
#'   not include the record;
#' * `child missing`: a child listed in `children` that no record has;
#' * `child names another parent`: a listed child that exists but does not
#'   name this record among its parents;
#' * `missing file`: an `rds_self`, `rds_parent` (`rds_parents`) or
#'   `rds_children` location whose file does not exist, resolved as
#'   [save_dataset()] documents (relative locations against the catalog's
#'   `root`, or the working directory when it has none);
#' * `length mismatch`: `children` and `rds_children` of different lengths;
#' * `lineage mismatch`: a lineage other than the parent's lineage followed
#'   by the parent's id (for several parents, the union of those in order);
#'   records whose parents are not all in the catalog are not checked;
#' * `cycle`: the record's parent links lead back to it.
#'
#' The work is linear in the number of records: ids are matched through hash
#' look-ups, and cycles are found by repeatedly removing records that have
#' no remaining parent (Kahn's algorithm) and then those with no remaining
#' child.
#'
#' @param catalog A data frame as [folvex_catalog()] makes it; it needs the
#'   columns `object_id`, `rds_self`, `lineage`, `children` and
#'   `rds_children`, and either `parents` and `rds_parents` or `parent_id`
#'   and `rds_parent`. `problem`, `sidecar` and `root` are used when present.
#'
#' @return A data frame with the columns `object`, `kind` and `detail`, one
#'   row per problem (zero rows for a sound project), in catalog order.
#' @seealso [folvex_catalog()], [plot_lineage()], [lineage_tree()]
#' @export
#' @examples
#' if (requireNamespace("SeuratObject", quietly = TRUE)) {
#'   dir <- tempfile("project")
#'   dir.create(dir)
#'   pbmc <- SeuratObject::pbmc_small
#'   folvex(pbmc) <- build_folvex("heart_m1", file.path(dir, "heart_m1.rds"))
#'   pbmc <- save_dataset(pbmc, file.path(dir, "heart_m1.rds"))
#'   sub <- pbmc[, 1:10]
#'   folvex(sub) <- derive_folvex(folvex(pbmc), "heart_m1_sub")
#'   save_dataset(sub, file.path(dir, "heart_m1_sub.rds"))
#'   # the child was never registered in its parent:
#'   check_lineage(folvex_catalog(dir))
#' }
check_lineage <- function(catalog) {
  cat <- lineage_input(catalog)
  n <- cat$n
  ids <- cat$ids
  found <- list()
  add <- function(rows, kind, detail) {
    if (length(rows)) {
      found[[length(found) + 1L]] <<- list(row = rows, kind = kind,
                                           detail = detail)
    }
  }
  q <- function(x) encodeString(x, quote = "\"")

  add(which(!is.na(cat$problem)), "sidecar problem",
      cat$problem[!is.na(cat$problem)])
  add(which(is.na(cat$problem) & is.na(ids)), "no object_id",
      "the record has no object_id, so no lineage can be followed to it")
  v <- which(!is.na(ids))

  # duplicate ids
  dup <- v[ids[v] %in% ids[v][duplicated(ids[v])]]
  if (length(dup)) {
    by_id <- split(dup, ids[dup])
    others <- vapply(dup, function(r) {
      rows <- by_id[[ids[r]]]
      paste(cat$sidecar[setdiff(rows, r)], collapse = ", ")
    }, "")
    add(dup, "duplicate id", sprintf("%s is also the id of %s", q(ids[dup]), others))
  }

  e <- cat$edges
  # missing parents
  lost <- is.na(e$parent_row)
  add(e$child[lost], "missing parent",
      sprintf("parent %s is not in the catalog", q(e$parent_id[lost])))

  listed_child <- rep(v, lengths(cat$children[v]))
  listed_id <- as.character(unlist(cat$children[v], use.names = FALSE))
  key_edge <- paste(e$parent_id, ids[e$child], sep = "\r")
  key_list <- paste(ids[listed_child], listed_id, sep = "\r")
  unlisted <- !lost & !(key_edge %in% key_list)
  add(e$child[unlisted], "parent does not list child",
      sprintf("parent %s does not list it among its children",
              q(e$parent_id[unlisted])))

  child_row <- match(listed_id, ids)
  gone <- is.na(child_row)
  add(listed_child[gone], "child missing",
      sprintf("child %s is not in the catalog", q(listed_id[gone])))
  other <- !gone & !(key_list %in% key_edge)
  if (any(other)) {
    named <- vapply(cat$parents[child_row[other]], function(p) {
      if (length(p)) paste(q(p), collapse = ", ") else "none"
    }, "")
    add(listed_child[other], "child names another parent",
        sprintf("child %s names other parents: %s", q(listed_id[other]), named))
  }

  # children and their locations
  nc <- lengths(cat$children)
  nr <- lengths(cat$rds_children)
  odd <- v[nc[v] != nr[v]]
  add(odd, "length mismatch",
      sprintf("children has %d ids but rds_children %d locations",
              nc[odd], nr[odd]))

  # files
  loc_row <- c(v, rep(v, lengths(cat$rds_parents[v])),
               rep(v, lengths(cat$rds_children[v])))
  loc_field <- c(rep("rds_self", length(v)),
                 rep(cat$parent_field[v], lengths(cat$rds_parents[v])),
                 rep("rds_children", sum(lengths(cat$rds_children[v]))))
  loc <- c(cat$rds_self[v],
           as.character(unlist(cat$rds_parents[v], use.names = FALSE)),
           as.character(unlist(cat$rds_children[v], use.names = FALSE)))
  path <- resolve_location(loc, cat$root[loc_row])
  known <- !is.na(path)
  exists <- rep(TRUE, length(path))
  uniq <- unique(path[known])
  exists[known] <- file.exists(uniq)[match(path[known], uniq)]
  add(loc_row[!exists], "missing file",
      sprintf("%s %s does not exist", loc_field[!exists], q(loc[!exists])))

  # lineage
  has_parents <- v[lengths(cat$parents[v]) > 0L]
  complete <- has_parents[!vapply(split(lost, factor(e$child, levels = seq_len(n)))[has_parents],
                                  any, TRUE)]
  prow <- split(e$parent_row, factor(e$child, levels = seq_len(n)))
  wrong <- vapply(complete, function(r) {
    ps <- lapply(prow[[r]], function(p) list(lineage = cat$lineage[[p]],
                                             object_id = ids[[p]]))
    !identical(as.character(cat$lineage[[r]]), as.character(expected_lineage(ps)))
  }, TRUE)
  bad <- complete[wrong]
  if (length(bad)) {
    show <- function(x) if (length(x)) paste(x, collapse = " > ") else "empty"
    expected <- vapply(bad, function(r) {
      show(expected_lineage(lapply(prow[[r]], function(p) {
        list(lineage = cat$lineage[[p]], object_id = ids[[p]])
      })))
    }, "")
    add(bad, "lineage mismatch",
        sprintf("lineage is %s, expected %s",
                vapply(cat$lineage[bad], show, ""), expected))
  }

  # cycles
  on_cycle <- cycle_rows(n, e$parent_row[!lost], e$child[!lost])
  if (length(on_cycle)) {
    via <- vapply(on_cycle, function(r) {
      ps <- prow[[r]]
      ps <- ps[!is.na(ps) & ps %in% on_cycle]
      paste(q(unique(ids[ps])), collapse = ", ")
    }, "")
    add(on_cycle, "cycle", sprintf("its parent links lead back to it (through %s)", via))
  }

  kinds <- c("sidecar problem", "duplicate id", "missing parent",
             "parent does not list child", "child missing",
             "child names another parent", "length mismatch", "missing file",
             "lineage mismatch", "cycle")
  row <- as.integer(unlist(lapply(found, `[[`, "row")))
  kind <- as.character(unlist(lapply(found, function(f) rep(f$kind, length(f$row)))))
  detail <- as.character(unlist(lapply(found, `[[`, "detail")))
  o <- order(row, match(kind, kinds), method = "radix")
  data.frame(object = cat$where[row][o], kind = kind[o], detail = detail[o],
             stringsAsFactors = FALSE)
}

#' Pictures of a project's lineage
#'
#' `plot_lineage()` draws the datasets of a catalog as a graph, each parent
#' above its children, with an arrow from every parent to its child (a
#' merged dataset has several). Datasets that [check_lineage()] finds a
#' problem with are drawn in red, parents that are not in the catalog in
#' grey with a dashed border, merged datasets as squares. The layered layout
#' is igraph's Sugiyama layout, which keeps every arrow pointing down and
#' few of them crossing; igraph must be installed.
#'
#' `lineage_tree()` prints the same lineage as an indented tree: every
#' dataset under its parent, a merged dataset under each of its parents
#' (expanded under the first, marked under the others), problems flagged
#' after the name.
#'
#' @param catalog A catalog made by [folvex_catalog()].
#' @param main The plot's title.
#' @param labels Whether to label the datasets with their ids: `TRUE` or
#'   `FALSE`.
#'
#' @return `plot_lineage()`: the graph (an igraph object), invisibly.
#' @seealso [check_lineage()], [folvex_catalog()]
#' @export
#' @examples
#' parent <- build_folvex("spleen_m12", "spleen_m12.rds")
#' t_cells <- derive_folvex(parent, "spleen_t", "spleen_t.rds")
#' b_cells <- derive_folvex(parent, "spleen_b", "spleen_b.rds")
#' parent <- register_child(register_child(parent, t_cells), b_cells)
#' records <- list(parent, t_cells, b_cells)
#' # a catalog built by hand; normally folvex_catalog(dir) makes it
#' catalog <- data.frame(object_id = vapply(records, `[[`, "", "object_id"),
#'   rds_self = NA_character_)
#' for (f in c("lineage", "children", "rds_children")) {
#'   catalog[[f]] <- lapply(records, `[[`, f)
#' }
#' catalog$parent_id <- vapply(records, `[[`, "", "parent_id")
#' catalog$rds_parent <- NA_character_
#' lineage_tree(catalog)
#' if (requireNamespace("igraph", quietly = TRUE)) plot_lineage(catalog)
plot_lineage <- function(catalog, main = "Lineage of the project",
                         labels = TRUE) {
  if (!requireNamespace("igraph", quietly = TRUE)) {
    stop(paste0("plot_lineage() needs the igraph package for the graph ",
                "layout; install it, or use lineage_tree() for a text tree"),
         call. = FALSE)
  }
  check_string(main, "main")
  check_flag(labels, "labels")
  nodes <- lineage_nodes(catalog)
  n <- length(nodes$id)
  g <- igraph::make_empty_graph(n = n, directed = TRUE)
  igraph::V(g)$name <- nodes$id
  if (length(nodes$from)) g <- igraph::add_edges(g, rbind(nodes$from, nodes$to))
  if (n == 0L) {
    graphics::plot.new()
    graphics::title(main = main, sub = "no datasets in the catalog")
    return(invisible(g))
  }
  # the Sugiyama layout puts the first layer (the roots) at the top
  layout <- igraph::layout_with_sugiyama(g)$layout

  status <- ifelse(nodes$ghost, "ghost", ifelse(nodes$problem, "problem", "ok"))
  fill <- c(ok = "#9ECAE1", problem = "#FB6A4A", ghost = "#F0F0F0")[status]
  border <- c(ok = "#3182BD", problem = "#A50F15", ghost = "#969696")[status]
  shape <- ifelse(nodes$merged, "square", "circle")
  # Sizes follow the widest layer. Labels go below their nodes; in a layer
  # of more than 8 nodes every other label is set lower so that neighbours
  # do not overwrite each other, and in one of more than 22 only problem
  # nodes keep their labels.
  layer <- match(layout[, 2], unique(layout[, 2]))
  layer_n <- tabulate(layer)[layer]
  per_layer <- max(layer_n)
  size <- min(11, 130 / per_layer)
  cex <- if (per_layer <= 8L) 0.85 else 0.7
  rank_in_layer <- stats::ave(layout[, 1], layer, FUN = rank)
  dist <- ifelse(layer_n > 8L & rank_in_layer %% 2 == 0, 3.4, 1.9)
  label <- nodes$id
  label[layer_n > 22L & !nodes$problem] <- NA
  if (!labels) label <- NA

  old <- graphics::par(mar = c(0.5, 0.5, 2.5, 0.5))
  on.exit(graphics::par(old), add = TRUE)
  plot(g, layout = layout, asp = 0, xlim = c(-1.15, 1.15), ylim = c(-1.3, 1.05),
       vertex.shape = shape, vertex.color = fill,
       vertex.frame.color = border, vertex.size = size,
       vertex.label = label,
       vertex.label.cex = cex, vertex.label.color = "#252525",
       vertex.label.dist = dist, vertex.label.degree = pi / 2,
       vertex.label.family = "sans",
       edge.arrow.size = min(0.6, size / 15), edge.color = "#737373", edge.width = 1.2,
       main = main)
  shown <- c(ok = "sound", problem = "problem found by check_lineage()",
             ghost = "parent not in the catalog")
  fills <- c(ok = "#9ECAE1", problem = "#FB6A4A", ghost = "#F0F0F0")
  borders <- c(ok = "#3182BD", problem = "#A50F15", ghost = "#969696")
  present <- names(shown)[names(shown) %in% status]
  merged <- any(nodes$merged)
  keys <- c(shown[present], if (merged) "merge of several parents")
  key_args <- list(
    x = "bottom", legend = keys, pch = c(rep(21, length(present)), if (merged) 22),
    pt.bg = c(fills[present], if (merged) "white"),
    col = c(borders[present], if (merged) "#525252"),
    pt.cex = 1.5, bty = "n", cex = 0.8)
  # one row of keys when they fit across the plot, two otherwise
  usr <- graphics::par("usr")
  wide <- do.call(graphics::legend, c(key_args, list(ncol = length(keys), plot = FALSE)))
  fits <- wide$rect$w <= usr[2] - usr[1]
  do.call(graphics::legend, c(key_args, list(ncol = if (fits) length(keys) else 2L)))
  if (nodes$unreadable > 0L) {
    graphics::mtext(sprintf("%d sidecar%s that could not be read not shown",
                            nodes$unreadable, if (nodes$unreadable > 1L) "s" else ""),
                    side = 3, line = 0, cex = 0.8, col = "#A50F15")
  }
  invisible(g)
}

#' @rdname plot_lineage
#' @return `lineage_tree()`: the lines printed, invisibly.
#' @export
lineage_tree <- function(catalog) {
  nodes <- lineage_nodes(catalog)
  n <- length(nodes$id)
  utf8 <- cli::is_utf8_output()
  branch <- if (utf8) "\u251c\u2500 " else "+- "
  last_branch <- if (utf8) "\u2514\u2500 " else "`- "
  pipe <- if (utf8) "\u2502  " else "|  "
  kids <- split(nodes$to, factor(nodes$from, levels = seq_len(n)))
  has_parent <- tabulate(nodes$to, n) > 0L
  expanded <- logical(n)
  on_path <- logical(n)
  lines <- character()
  label <- function(i, note = NULL) {
    text <- nodes$id[[i]]
    if (nodes$ghost[[i]]) text <- cli::col_grey(paste(text, "(not in the catalog)"))
    tags <- c(if (nodes$merged[[i]]) sprintf("merge of %d", nodes$n_parents[[i]]), note)
    if (length(tags)) text <- paste0(text, " ", cli::col_cyan(sprintf("[%s]", paste(tags, collapse = "; "))))
    if (nodes$problem[[i]]) {
      text <- paste0(text, "  ", cli::col_red(paste("!", nodes$kinds[[i]])))
    }
    text
  }
  walk <- function(start) {
    # iterative depth-first walk: each stack entry is a node, the prefix of
    # its line, whether it is its parent's last child, and whether it is a
    # marker that closes the node's path
    stack <- list(list(node = start, prefix = "", last = TRUE, top = TRUE, close = FALSE))
    while (length(stack)) {
      item <- stack[[length(stack)]]
      stack[[length(stack)]] <- NULL
      i <- item$node
      if (item$close) {
        on_path[[i]] <<- FALSE
        next
      }
      lead <- if (item$top) "" else paste0(item$prefix, if (item$last) last_branch else branch)
      if (on_path[[i]]) {
        lines[[length(lines) + 1L]] <<- paste0(lead, label(i, "cycle: back to an ancestor"))
        next
      }
      if (expanded[[i]]) {
        lines[[length(lines) + 1L]] <<- paste0(lead, label(i, "shown above"))
        next
      }
      lines[[length(lines) + 1L]] <<- paste0(lead, label(i))
      expanded[[i]] <<- TRUE
      on_path[[i]] <<- TRUE
      stack[[length(stack) + 1L]] <- list(node = i, close = TRUE)
      ch <- kids[[i]]
      inner <- if (item$top) "" else paste0(item$prefix, if (item$last) "   " else pipe)
      for (k in rev(seq_along(ch))) {
        stack[[length(stack) + 1L]] <- list(node = ch[[k]], prefix = inner,
                                            last = k == length(ch), top = FALSE,
                                            close = FALSE)
      }
    }
  }
  for (r in which(!has_parent)) walk(r)
  # what no root reaches lies on or below a cycle
  for (r in which(!expanded)) walk(r)
  if (nodes$unreadable > 0L) {
    lines[[length(lines) + 1L]] <- cli::col_red(sprintf(
      "! %d sidecar%s could not be read (see check_lineage())",
      nodes$unreadable, if (nodes$unreadable > 1L) "s" else ""))
  }
  if (!length(lines)) lines <- "(no datasets in the catalog)"
  cli::cat_line(lines)
  invisible(lines)
}

# The parts of a catalog that the lineage tools use, checked: ids, lineage
# columns, parents (from `parents`/`rds_parents`, or from `parent_id` and
# `rds_parent` for a catalog without them), and the parent edges.
lineage_input <- function(catalog) {
  if (!is.data.frame(catalog)) {
    stop_arg("catalog", "a data frame made by folvex_catalog()", catalog)
  }
  need <- c("object_id", "rds_self", "lineage", "children", "rds_children")
  has_parents <- all(c("parents", "rds_parents") %in% names(catalog))
  if (!has_parents) need <- c(need, "parent_id", "rds_parent")
  absent <- setdiff(need, names(catalog))
  if (length(absent)) {
    stop(sprintf("`catalog` lacks the column%s %s; make it with folvex_catalog()",
                 if (length(absent) > 1L) "s" else "",
                 paste0("`", absent, "`", collapse = ", ")), call. = FALSE)
  }
  n <- nrow(catalog)
  as_list <- function(x) if (is.list(x)) x else as.list(as.character(x))
  ids <- as.character(catalog$object_id)
  if (has_parents) {
    parents <- lapply(as_list(catalog$parents), as.character)
    rds_parents <- lapply(as_list(catalog$rds_parents), as.character)
    parent_field <- ifelse(lengths(parents) > 1L, "rds_parents", "rds_parent")
  } else {
    pid <- as.character(catalog$parent_id)
    rp <- as.character(catalog$rds_parent)
    has <- !is.na(pid)
    parents <- rds_parents <- rep(list(character()), n)
    parents[has] <- as.list(pid[has])
    rds_parents[has] <- as.list(rp[has])
    parent_field <- rep("rds_parent", n)
  }
  parents[is.na(ids)] <- list(character())
  rds_parents[is.na(ids)] <- list(character())
  problem <- if (is.null(catalog$problem)) rep(NA_character_, n) else as.character(catalog$problem)
  root <- if (is.null(catalog$root)) rep(NA_character_, n) else as.character(catalog$root)
  where <- ids
  sidecar <- if (is.null(catalog$sidecar)) sprintf("row %d", seq_len(n)) else as.character(catalog$sidecar)
  where[is.na(where)] <- sidecar[is.na(where)]
  sidecar[is.na(sidecar)] <- sprintf("row %d", which(is.na(sidecar)))
  v <- which(!is.na(ids))
  child <- rep(v, lengths(parents[v]))
  parent_id <- as.character(unlist(parents[v], use.names = FALSE))
  list(n = n, ids = ids, where = where, sidecar = sidecar, problem = problem, root = root,
       rds_self = as.character(catalog$rds_self),
       lineage = lapply(as_list(catalog$lineage), as.character),
       children = lapply(as_list(catalog$children), as.character),
       rds_children = lapply(as_list(catalog$rds_children), as.character),
       parents = parents, rds_parents = rds_parents, parent_field = parent_field,
       edges = list(child = child, parent_id = parent_id,
                    parent_row = match(parent_id, ids)))
}

# Rows on a cycle of parent links (or between two cycles): Kahn's algorithm
# removes every row whose parents are all removed, starting from the roots;
# the same from the other end removes what hangs below a cycle.
cycle_rows <- function(n, from, to) {
  peel <- function(from, to, alive) {
    keep <- alive[from] & alive[to]
    from <- from[keep]
    to <- to[keep]
    deg <- tabulate(to, n)
    out <- split(to, factor(from, levels = seq_len(n)))
    frontier <- which(alive & deg == 0L)
    gone <- !alive
    gone[frontier] <- TRUE
    while (length(frontier)) {
      next_rows <- unlist(out[frontier], use.names = FALSE)
      if (!length(next_rows)) break
      r <- rle(sort(next_rows, method = "radix"))
      deg[r$values] <- deg[r$values] - r$lengths
      frontier <- r$values[deg[r$values] == 0L]
      gone[frontier] <- TRUE
    }
    !gone
  }
  if (!length(from)) return(integer())
  alive <- peel(from, to, rep(TRUE, n))
  if (!any(alive)) return(integer())
  which(peel(to, from, alive))
}

# Nodes and edges of the lineage pictures: the catalog's records (first of
# each id), the parents that are not in it, and an edge from every parent to
# its child.
lineage_nodes <- function(catalog) {
  cat <- lineage_input(catalog)
  problems <- check_lineage(catalog)
  v <- which(!is.na(cat$ids))
  v <- v[!duplicated(cat$ids[v])]
  e <- cat$edges
  ids <- cat$ids[v]
  ghosts <- unique(e$parent_id[is.na(e$parent_row)])
  all_ids <- c(ids, ghosts)
  from <- match(e$parent_id, all_ids)
  to <- match(cat$ids[e$child], all_ids)
  keep <- !duplicated(paste(from, to))
  from <- from[keep]
  to <- to[keep]
  n_parents <- tabulate(to, length(all_ids))
  kinds <- vapply(split(problems$kind, factor(problems$object, levels = unique(all_ids))),
                  function(k) paste(unique(k), collapse = ", "), "")
  list(id = all_ids, ghost = rep(c(FALSE, TRUE), c(length(ids), length(ghosts))),
       merged = n_parents > 1L, n_parents = n_parents,
       problem = nzchar(kinds[all_ids]), kinds = unname(kinds[all_ids]),
       from = from, to = to,
       unreadable = sum(is.na(cat$ids)))
}
