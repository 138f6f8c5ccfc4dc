# The lineage check of a catalog: lineage_input() takes the columns the
# lineage tools use and the links between records, and each kind of broken
# link is found by a function of its own, for every record at once.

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
#'   row per problem (zero rows for a sound project), in catalog order. Its
#'   class `tolvane_lineage_check` prints one problem per row, each cell
#'   wrapped within its column to fit `getOption("width")`.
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
  checks <- lineage_checks()
  found <- lapply(checks, function(check) check(cat))
  row <- as.integer(unlist(lapply(found, `[[`, "row"), use.names = FALSE))
  kind <- rep(names(checks), vapply(found, function(f) length(f$row), 0L))
  detail <- as.character(unlist(lapply(found, `[[`, "detail"), use.names = FALSE))
  o <- order(row, match(kind, names(checks)), method = "radix")
  out <- data.frame(object = cat$where[row][o], kind = kind[o], detail = detail[o],
                    stringsAsFactors = FALSE)
  class(out) <- c("tolvane_lineage_check", "data.frame")
  out
}

# Every kind of problem, in the order a record's problems are listed, with
# the function that finds it: each takes lineage_input()'s list and gives
# the rows with the problem and a detail for each.
lineage_checks <- function() {
  list(`sidecar problem` = unread_sidecars,
       `no object_id` = records_without_id,
       `duplicate id` = duplicate_ids,
       `missing parent` = missing_parents,
       `parent does not list child` = unlisted_children,
       `child missing` = missing_children,
       `child names another parent` = children_of_others,
       `length mismatch` = children_length_mismatch,
       `missing file` = missing_files,
       `lineage mismatch` = lineage_mismatches,
       cycle = lineage_cycles)
}

quoted <- function(x) encodeString(x, quote = "\"")

unread_sidecars <- function(cat) {
  bad <- which(!is.na(cat$problem))
  list(row = bad, detail = cat$problem[bad])
}

records_without_id <- function(cat) {
  row <- which(is.na(cat$problem) & is.na(cat$ids))
  list(row = row, detail = rep("the record has no object_id, so no lineage can be followed to it",
                               length(row)))
}

duplicate_ids <- function(cat) {
  v <- cat$v
  ids <- cat$ids
  dup <- v[tabulate(cat$first[v], cat$n)[cat$first[v]] > 1L]
  if (!length(dup)) return(list(row = integer(), detail = character()))
  by_id <- split(dup, ids[dup])
  others <- vapply(dup, function(r) {
    paste(cat$sidecar[setdiff(by_id[[ids[r]]], r)], collapse = ", ")
  }, "")
  list(row = dup, detail = sprintf("%s is also the id of %s", quoted(ids[dup]), others))
}

missing_parents <- function(cat) {
  e <- cat$edges
  list(row = e$child[e$lost],
       detail = sprintf("parent %s is not in the catalog", quoted(e$parent_id[e$lost])))
}

# A parent in the catalog must list the record among its children.
unlisted_children <- function(cat) {
  e <- cat$edges
  unlisted <- !e$lost & !(e$key %in% cat$listed$key)
  list(row = e$child[unlisted],
       detail = sprintf("parent %s does not list it among its children",
                        quoted(e$parent_id[unlisted])))
}

missing_children <- function(cat) {
  l <- cat$listed
  gone <- is.na(l$row)
  list(row = l$parent[gone], detail = sprintf("child %s is not in the catalog", quoted(l$id[gone])))
}

# A child that a record lists must name it among its parents.
children_of_others <- function(cat) {
  l <- cat$listed
  other <- !is.na(l$row) & !(l$key %in% cat$edges$key)
  named <- vapply(cat$parents[l$row[other]], function(p) {
    if (length(p)) paste(quoted(as.character(p)), collapse = ", ") else "none"
  }, "")
  list(row = l$parent[other],
       detail = sprintf("child %s names other parents: %s", quoted(l$id[other]), named))
}

children_length_mismatch <- function(cat) {
  v <- cat$v
  nc <- lengths(cat$children)
  nr <- lengths(cat$rds_children)
  odd <- v[nc[v] != nr[v]]
  list(row = odd, detail = sprintf("children has %d ids but rds_children %d locations",
                                   nc[odd], nr[odd]))
}

# Every location a record holds (its own, its parents', its children's) must
# name an existing file; each distinct location is resolved and looked at
# once.
missing_files <- function(cat) {
  v <- cat$v
  n_parents <- lengths(cat$rds_parents[v])
  n_children <- lengths(cat$rds_children[v])
  row <- c(v, rep.int(v, n_parents), rep.int(v, n_children))
  loc <- c(as.character(cat$rds_self[v]), flat_strings(cat$rds_parents[v]),
           flat_strings(cat$rds_children[v]))
  # each location with the root it resolves against, taken once
  root <- cat$root[row]
  key <- if (length(unique(cat$root)) > 1L) paste(root, loc, sep = "\r") else loc
  first <- match(key, key)
  once <- which(first == seq_along(first))
  path <- resolve_location(loc[once], root[once])
  exists <- rep(NA, length(loc))
  exists[once] <- is.na(path) | file.exists(path)
  missing <- which(!exists[first])
  field <- ifelse(missing <= length(v), "rds_self",
                  ifelse(missing <= length(v) + sum(n_parents),
                         cat$parent_field[row[missing]], "rds_children"))
  list(row = row[missing], detail = sprintf("%s %s does not exist", field,
                                            quoted(loc[missing])))
}

# A record whose parents are all in the catalog must carry the lineage they
# give it (see expected_lineage()).
lineage_mismatches <- function(cat) {
  e <- cat$edges
  has_parents <- cat$v[lengths(cat$parents[cat$v]) > 0L]
  incomplete <- tabulate(e$child[e$lost], cat$n) > 0L
  complete <- has_parents[!incomplete[has_parents]]
  single <- complete[lengths(cat$parents[complete]) == 1L]
  several <- setdiff(complete, single)
  from_parents <- function(rows) {
    lapply(parent_rows_of(cat, rows), function(ps) {
      expected_lineage(lapply(ps, function(p) {
        list(lineage = cat$lineage[[p]], object_id = cat$ids[[p]])
      }))
    })
  }
  wrong <- !mapply(function(own, expected) identical(as.character(own), as.character(expected)),
                   cat$lineage[several], from_parents(several), USE.NAMES = FALSE)
  bad <- sort(c(single_lineage_mismatches(cat, single), several[wrong]))
  show <- function(x) if (length(x)) paste(x, collapse = " > ") else "empty"
  expected <- vapply(from_parents(bad), show, "")
  list(row = bad, detail = sprintf("lineage is %s, expected %s",
                                   vapply(cat$lineage[bad], show, ""), expected))
}

# The rows among `single` (records of one parent, in the catalog) whose
# lineage is not the parent's followed by the parent's id, element for
# element, compared for all of them at once on the lineages' values.
single_lineage_mismatches <- function(cat, single) {
  e <- cat$edges
  parent <- e$parent_row[match(single, e$child)]
  len <- lengths(cat$lineage)
  fits <- len[single] == len[parent] + 1L
  s <- single[fits]
  p <- parent[fits]
  if (!length(s)) return(single[!fits])
  values <- flat_strings(cat$lineage)
  start <- cumsum(len) - len
  actual <- values[sequence(len[s], start[s] + 1L)]
  # the parent's lineage, then (in place of the value after it) its id
  at <- sequence(len[s], start[p] + 1L)
  at[cumsum(len[s])] <- length(values) + seq_along(p)
  expected <- c(values, cat$ids[p])[at]
  differs <- (actual != expected) | (is.na(actual) != is.na(expected))
  differs[is.na(differs)] <- FALSE
  c(single[!fits], s[unique(rep.int(seq_along(s), len[s])[differs])])
}

lineage_cycles <- function(cat) {
  e <- cat$edges
  on_cycle <- cycle_rows(cat$n, e$parent_row[!e$lost], e$child[!e$lost])
  via <- vapply(parent_rows_of(cat, on_cycle), function(ps) {
    ps <- ps[!is.na(ps) & ps %in% on_cycle]
    paste(quoted(unique(cat$ids[ps])), collapse = ", ")
  }, "")
  list(row = on_cycle, detail = sprintf("its parent links lead back to it (through %s)", via))
}

# ---- The input --------------------------------------------------------------

# The parts of a catalog that the lineage tools use, checked: ids, lineage
# columns, parents (from `parents`/`rds_parents`, or from `parent_id` and
# `rds_parent` for a catalog without them), the rows with an id (`v`), and
# the links between rows: `edges`, one a parent named by a record (its row
# `child`, the parent's id and row, `lost` when no record has that id), and
# `listed`, one a child listed by a record (its row `parent`, the child's id
# and row); `key` pairs a parent's id with a child's in both; `first` is
# the first row with each row's id.
lineage_input <- function(catalog) {
  check_lineage_catalog(catalog)
  n <- nrow(catalog)
  ids <- as.character(catalog$object_id)
  parents <- lineage_parents(catalog, ids)
  optional <- function(name, default) {
    if (is.null(catalog[[name]])) default else as.character(catalog[[name]])
  }
  where <- ids
  sidecar <- optional("sidecar", sprintf("row %d", seq_len(n)))
  where[is.na(where)] <- sidecar[is.na(where)]
  sidecar[is.na(sidecar)] <- sprintf("row %d", which(is.na(sidecar)))
  cat <- c(list(n = n, ids = ids, v = which(!is.na(ids)), where = where, sidecar = sidecar,
                problem = optional("problem", rep(NA_character_, n)),
                root = optional("root", rep(NA_character_, n)),
                rds_self = as.character(catalog$rds_self),
                lineage = character_lists(catalog$lineage),
                children = character_lists(catalog$children),
                rds_children = character_lists(catalog$rds_children)),
           parents)
  lineage_links(cat)
}

check_lineage_catalog <- function(catalog) {
  if (!is.data.frame(catalog)) {
    stop_arg("catalog", "a data frame made by folvex_catalog()", catalog)
  }
  need <- c("object_id", "rds_self", "lineage", "children", "rds_children")
  if (!all(c("parents", "rds_parents") %in% names(catalog))) {
    need <- c(need, "parent_id", "rds_parent")
  }
  absent <- setdiff(need, names(catalog))
  if (length(absent)) {
    abort("argument", sprintf("`catalog` lacks the %s %s; make it with folvex_catalog()",
                              if (length(absent) > 1L) "columns" else "column",
                              paste0("`", absent, "`", collapse = ", ")),
          data = list(arg = "catalog"))
  }
}

# A column of character vectors as a list (a character column gives one
# string each). Its elements are left as they are: the checks take their
# values through flat_strings().
character_lists <- function(x) if (is.list(x)) x else as.list(as.character(x))

# All the values of a list of character vectors, as one character vector.
flat_strings <- function(x) {
  flat <- unlist(x, use.names = FALSE)
  if (is.character(flat)) flat else as.character(unlist(lapply(x, as.character), use.names = FALSE))
}

# Every record's parents' ids and locations, and the field that holds the
# locations, by the rule of folvex_parents(); none for a record without id.
lineage_parents <- function(catalog, ids) {
  n <- length(ids)
  if (all(c("parents", "rds_parents") %in% names(catalog))) {
    parents <- character_lists(catalog$parents)
    rds_parents <- character_lists(catalog$rds_parents)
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
  list(parents = parents, rds_parents = rds_parents, parent_field = parent_field)
}

lineage_links <- function(cat) {
  v <- cat$v
  ids <- cat$ids
  # a pair of ids as one number, of the first rows that hold them
  first <- match(ids, ids)
  cat$first <- first
  pair <- function(parent, child) parent * (cat$n + 1) + child
  child <- rep.int(v, lengths(cat$parents[v]))
  parent_id <- flat_strings(cat$parents[v])
  parent_row <- match(parent_id, ids)
  cat$edges <- list(child = child, parent_id = parent_id, parent_row = parent_row,
                    lost = is.na(parent_row), key = pair(parent_row, first[child]))
  parent <- rep.int(v, lengths(cat$children[v]))
  listed <- flat_strings(cat$children[v])
  row <- match(listed, ids)
  cat$listed <- list(parent = parent, id = listed, row = row, key = pair(first[parent], row))
  cat
}

# The rows of the parents of each of `rows`, found in one pass over the
# links.
parent_rows_of <- function(cat, rows) {
  e <- cat$edges
  at <- e$child %in% rows
  unname(split(e$parent_row[at], factor(e$child[at], levels = rows)))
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
    out <- split(to, structure(from, levels = as.character(seq_len(n)), class = "factor"))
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
