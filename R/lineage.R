#' Derive a child's folvex record from its parent's
#'
#' Makes the record of an object derived from another one (a subset, a
#' filtered copy): the child inherits the parent's sample metadata
#' (`animal_id`, `species`, `sex`, `age`, `condition`, `tissue`) and its
#' `project` and `researcher`; its `parent_id` and `rds_parent` point at the
#' parent's `object_id` and `rds_self`; its `lineage` is the parent's lineage
#' followed by the parent's id, so that it lists every ancestor's id, oldest
#' first. Its `date` and `notes` are its own. The child starts without
#' children. Register it in the parent's record with [register_child()].
#'
#' With `inherit_extras = TRUE` the child also gets the parent's extra fields
#' (every field after the 18 standard ones), values unchanged, before its
#' own; an extra field of the child's own (from `extra_keys`) replaces an
#' inherited one of the same name. The fields `parent_ids` and `rds_parents`
#' are never inherited: in a merged parent they name that parent's own
#' parents (see [folvex_parents()]).
#'
#' A child of a merged record, or of one that descends from a merge, also
#' gets the field `lineage_parents`, which says how its ancestors descend
#' from one another (see [merge_folvex()]).
#'
#' @param parent The parent's folvex record.
#' @param object_id,rds_self The child's identifier and RDS location, as in
#'   [build_folvex()]. `object_id` cannot be `NA`, nor the id of the parent
#'   or of one of its ancestors (in its `lineage`).
#' @param date,notes The child's own date and notes.
#' @param extra_keys,extra_values Extra fields of the child, as in
#'   [build_folvex()]. They cannot name the fields of its identity
#'   (`object_id`, `rds_self`, `created`), those that place a record in its
#'   lineage (`parent_id`, `rds_parent`, `lineage`, `children`,
#'   `rds_children`) nor a merged record's `parent_ids` and `rds_parents`,
#'   nor `lineage_parents`.
#' @param inherit_extras Whether the child inherits the parent's extra
#'   fields: `TRUE` or `FALSE` (the default).
#'
#' @return The child's record.
#' @seealso [register_child()], [build_folvex()], [merge_folvex()] for an
#'   object made from several, [transfer_provenance()] for a converted copy.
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
  derive_record(parent, "parent", object_id, rds_self, date = date,
                notes = notes, extra_keys = extra_keys,
                extra_values = extra_values, inherit_extras = inherit_extras)
}

# derive_folvex(), with `arg` naming the parent's record in its errors.
derive_record <- function(parent, arg, object_id, rds_self = NA_character_,
                          date = NA_character_, notes = NA_character_,
                          extra_keys = character(),
                          extra_values = character(),
                          inherit_extras = FALSE) {
  check_folvex(parent, arg)
  # the value's kind is build_folvex()'s to check, where a factor stands
  # for its label; a child needs an id
  if (is.factor(object_id)) object_id <- as.character(object_id)
  if (length(object_id) != 1L || is.na(object_id)) {
    stop_arg("object_id", "a single string other than NA", object_id)
  }
  check_flag(inherit_extras, "inherit_extras")
  check_not_own_ancestor(object_id, list(parent), arg)
  check_reserved_keys(extra_keys, "a derived record")
  own <- list(date = date, notes = notes)
  inherited <- parent[setdiff(described_fields(), names(own))]
  child <- do.call(build_folvex, c(
    list(object_id = object_id, rds_self = rds_self), inherited, own,
    list(parent_id = parent$object_id, rds_parent = parent$rds_self,
         lineage = expected_lineage(list(parent)),
         extra_keys = extra_keys, extra_values = extra_values)))
  if (inherit_extras) child <- add_inherited_extras(child, extra_part(parent))
  with_lineage_shape(child, list(parent))
}

# The standard fields that describe the sample, the project and the work
# rather than the record's identity or its place in the lineage: what a
# child inherits (apart from its own date and notes) and what a merge keeps
# where its parents agree.
described_fields <- function() {
  record_fields$name[!record_fields$group %in% c("identity", "lineage")]
}

# The extra fields of a record: every field that is neither standard nor
# one of the merge fields, which name the record's own parents.
extra_part <- function(record) {
  keys <- names(record)
  record[!keys %in% c(record_fields$name, record_merge_fields$name,
                      lineage_shape_field) &
           !is.na(keys) & nzchar(keys)]
}

# The name of the merge field of the given kind ("ids" or "locations").
merge_field <- function(kind) {
  record_merge_fields$name[record_merge_fields$kind == kind]
}

# The record with the extra fields `inherited` (a named list) placed before
# its own; an inherited field whose name the record already uses is left
# out, so that the record's own value stands.
add_inherited_extras <- function(record, inherited) {
  keys <- names(record)
  standard <- keys %in% record_fields$name
  keep <- !names(inherited) %in% keys
  c(record[standard], inherited[keep], record[!standard])
}

# Extra keys cannot overwrite the fields that a derived or merged record
# sets itself: its identity (an extra key would replace the `object_id`
# given, unchecked, or the time it was made) and the fields that place it in
# its lineage, nor take the names of the merge fields: folvex_parents() would
# then read parents that the record does not have.
check_reserved_keys <- function(extra_keys, what) {
  keys <- as.character(extra_keys)
  identity <- intersect(keys,
                        record_fields$name[record_fields$group == "identity"])
  lineage <- intersect(keys, c(
    record_fields$name[record_fields$group == "lineage"],
    record_merge_fields$name, lineage_shape_field))
  refuse <- function(taken, why) {
    abort("argument", sprintf("`extra_keys` cannot hold %s: %s",
                              paste0("\"", taken, "\"", collapse = ", "), why),
          data = list(arg = "extra_keys"))
  }
  if (length(identity)) {
    refuse(identity, sprintf(
      "%s takes its identity from `object_id` and `rds_self`", what))
  }
  if (length(lineage)) {
    refuse(lineage, sprintf("%s keeps its lineage and parents there", what))
  }
}

# A record made from `parents` (a list of records) cannot take the id of one
# of them, nor of any of their ancestors: its lineage would list itself.
check_not_own_ancestor <- function(object_id, parents, what) {
  parent_ids <- vapply(parents, single_string_or_na, "", "object_id")
  problem <- if (object_id %in% parent_ids) {
    "is the id of a record in `%s`: a record cannot be its own parent"
  } else if (object_id %in% expected_lineage(parents)) {
    "is in the lineage of `%s`: a record cannot be its own ancestor"
  }
  if (!is.null(problem)) {
    abort("argument", sprintf(paste("`object_id` (%s)", problem),
                              encodeString(object_id, quote = "\""), what),
          data = list(arg = "object_id"))
  }
}

# Refuses arguments in `...` other than the named `allowed` ones.
check_dots <- function(dots, allowed) {
  unknown <- setdiff(names(dots), allowed)
  if (length(dots) && (is.null(names(dots)) || any(names(dots) == "") ||
                       length(unknown))) {
    bad <- if (length(unknown)) paste0("`", unknown, "`", collapse = ", ")
           else "an unnamed argument"
    abort("argument", sprintf("`...` takes %s, not %s",
                              paste0("`", allowed, "`", collapse = ", "), bad),
          data = list(arg = "..."))
  }
}

# The arguments of `fun` after its first `skip` ones: what a caller may pass
# on to it through `...`.
passed_arguments <- function(fun, skip) names(formals(fun))[-seq_len(skip)]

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
#' A merge keeps every standard field and every extra field on which all
#' parents agree (`date` included) and holds `NA` where they differ.
#'
#' The standard fields concerned are the sample metadata (`animal_id`,
#' `species`, `sex`, `age`, `condition`, `tissue`), `project`,
#' `researcher`, `date` and `notes`; a `date` or `notes` given replaces the
#' parents' value. The extra fields concerned are those that every parent
#' holds (other than `parent_ids` and `rds_parents`), in the first parent's
#' order and before the merge's own `extra_keys`, which replace one of the
#' same name; a field that only some parents hold is left out. Values agree
#' when they are identical, so `"Human"` and `"human"` differ. The `lineage`
#' is every ancestor's id, oldest first: the parents taken in the order
#' given, each one's lineage followed by its id, each id kept at its first
#' appearance. The merged record starts without children.
#'
#' **The shape of the lineage.** A lineage alone reads as a chain, each
#' ancestor the child of the one before, which is what it is until a merge
#' comes in. So a merged record, and every record derived from one (down
#' any number of generations), also holds the extra field
#' `lineage_parents`: a character vector as long as `lineage`, whose
#' element `k` holds the places in `lineage` of the parents of ancestor `k`,
#' joined by `","` (`""` when the lineage holds none of them). For
#' `pbmc_g1` and `pbmc_g2`, two parts of the merge `pbmc_m` of `s1` and
#' `s2`, merged again, the lineage is `s1, s2, pbmc_m, pbmc_g1, pbmc_g2`
#' and `lineage_parents` is `"", "", "1,2", "3", "3"`; [provenance()] shows
#' it as `(s1 + s2) > pbmc_m > (pbmc_g1 + pbmc_g2)`. The `lineage` keeps
#' its meaning (every ancestor's id, once, oldest first), so every reader of
#' it, and every record made before, stays as it was: a record without
#' `lineage_parents` is a chain, and a merged record without it has its
#' ancestors listed. [derive_folvex()] and `merge_folvex()` refuse it as an
#' extra key.
#'
#' @param parents The parents' folvex records: a list of two or more, each
#'   with its own `object_id`.
#' @param object_id,rds_self The merged object's identifier and RDS
#'   location: single strings. `object_id` cannot be `NA`, nor the id of a
#'   parent or of one of their ancestors.
#' @param date,notes The merged record's date and notes, as in
#'   [build_folvex()]; `NULL` (the default) keeps the parents' value where
#'   they agree.
#' @param extra_keys,extra_values The merged record's own extra fields, as
#'   in [build_folvex()]. They cannot name `object_id`, `rds_self`,
#'   `created`, `parent_id`, `rds_parent`, `lineage`, `children`,
#'   `rds_children`, `parent_ids`, `rds_parents` or `lineage_parents`.
#' @param inherit_extras Whether the merged record keeps the extra fields
#'   that every parent holds: `TRUE` (the default) or `FALSE`, which leaves
#'   every parent's extra fields out.
#'
#' @return The merged record.
#' @seealso [merge_provenance()] to set it on a combined object,
#'   [folvex_parents()], [derive_folvex()] for an object made from one.
#' @export
#' @examples
#' a <- build_folvex("pbmc_d1", "pbmc_d1.rds", species = "human",
#'   condition = "control", date = "2026-03-02", lineage = "donors",
#'   extra_keys = "chemistry", extra_values = "10x v1")
#' b <- build_folvex("pbmc_d2", "pbmc_d2.rds", species = "human",
#'   condition = "stimulated", date = "2026-03-02", lineage = "donors",
#'   extra_keys = "chemistry", extra_values = "10x v1")
#' merged <- merge_folvex(list(a, b), "pbmc_d1_d2", "pbmc_d1_d2.rds",
#'   notes = "two donors")
#' merged[c("species", "condition", "date", "chemistry", "lineage")]
#' merged[c("parent_id", "parent_ids", "rds_parents")]
#' folvex_parents(merged)
#' register_child(a, merged)$children
merge_folvex <- function(parents, object_id, rds_self = NA_character_,
                         date = NULL, notes = NULL, extra_keys = character(),
                         extra_values = character(), inherit_extras = TRUE) {
  merge_records(parents, "parents", object_id, rds_self, date = date,
                notes = notes, extra_keys = extra_keys,
                extra_values = extra_values, inherit_extras = inherit_extras)
}

# merge_folvex(), with `arg` naming the list of parents in its errors.
# `complete = FALSE` says that the parents are not the whole story (a part
# of the combined object has no record): nothing can then be said to be
# shared, and a single parent is allowed. `positions` are the parents'
# places in the list that `arg` names.
merge_records <- function(parents, arg, object_id, rds_self = NA_character_,
                          date = NULL, notes = NULL, extra_keys = character(),
                          extra_values = character(), inherit_extras = TRUE,
                          complete = TRUE, positions = seq_along(parents)) {
  check_merge_parents(parents, arg, complete, positions)
  check_string(object_id, "object_id", na = FALSE)
  if (identical(rds_self, NA)) rds_self <- NA_character_
  check_string(rds_self, "rds_self")
  check_flag(inherit_extras, "inherit_extras")
  check_reserved_keys(extra_keys, "a merged record")
  ids <- merge_parent_ids(parents, arg, positions)
  check_not_own_ancestor(object_id, parents, arg)
  rds <- vapply(parents, single_string_or_na, "", "rds_self")

  kept <- lapply(described_fields(), function(field) {
    agreed <- if (complete) agreed_value(lapply(parents, `[[`, field))
    if (is.character(agreed) && length(agreed) == 1L) agreed else NA_character_
  })
  names(kept) <- described_fields()
  own <- Filter(Negate(is.null), list(date = date, notes = notes))
  kept[names(own)] <- own

  record <- do.call(build_folvex, c(
    list(object_id = object_id, rds_self = rds_self), kept,
    list(parent_id = NA_character_, rds_parent = NA_character_,
         lineage = expected_lineage(parents),
         extra_keys = extra_keys, extra_values = extra_values)))
  if (inherit_extras && complete) {
    record <- add_inherited_extras(record, shared_extras(parents))
  }
  record <- with_lineage_shape(record, parents)
  parents_by_kind <- list(ids = unname(ids), locations = unname(rds))
  record[record_merge_fields$name] <- parents_by_kind[record_merge_fields$kind]
  record
}

# The parents of a merge: a list of records (two or more, or with
# `complete = FALSE` one or more), each a valid one.
check_merge_parents <- function(parents, arg, complete, positions) {
  if (is.list(parents) && validate_folvex(parents)) {
    abort("argument", sprintf(paste0(
      "`%s` must be a list of two or more folvex records, not a single ",
      "record"), arg), data = list(arg = arg))
  }
  if (!is.list(parents) || is.object(parents) ||
      length(parents) < if (complete) 2L else 1L) {
    stop_arg(arg, "a list of two or more folvex records", parents)
  }
  for (i in seq_along(parents)) {
    check_folvex(parents[[i]], sprintf("%s[[%d]]", arg, positions[[i]]))
  }
}

# The parents' ids: each one given, none twice.
merge_parent_ids <- function(parents, arg, positions) {
  ids <- vapply(parents, single_string_or_na, "", "object_id")
  if (anyNA(ids)) {
    abort("record", sprintf(
      "`%s[[%d]]` has no object_id: every parent must have one",
      arg, positions[[which(is.na(ids))[[1L]]]]))
  }
  if (anyDuplicated(ids)) {
    abort("argument", sprintf("`%s` holds the record %s more than once", arg,
                              encodeString(ids[anyDuplicated(ids)], quote = "\"")),
          data = list(arg = arg))
  }
  ids
}

single_string_or_na <- function(record, field) {
  value <- record[[field]]
  if (is.character(value) && length(value) == 1L) value else NA_character_
}

# The value that every element of `values` holds, or NA when any two differ.
agreed_value <- function(values) {
  first <- values[[1L]]
  if (all(vapply(values, identical, NA, first))) first else NA_character_
}

# The extra fields that every parent holds, in the first parent's order,
# each with the value they agree on or NA.
shared_extras <- function(parents) {
  extras <- lapply(parents, extra_part)
  held <- Reduce(intersect, lapply(extras, names))
  stats::setNames(lapply(held, function(name) {
    agreed_value(lapply(extras, `[[`, name))
  }), held)
}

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
  with_child(parent, child$object_id, child$rds_self)
}

# `record` with the child `id` at `location` among its children: in its
# place when it is listed, after the others when not (none for an NA id),
# and `rds_children` as long as `children`.
with_child <- function(record, id, location) {
  children <- as.character(record$children)
  rds <- as.character(record$rds_children)
  length(rds) <- length(children)
  if (!is.na(id)) {
    at <- match(id, children, nomatch = length(children) + 1L)
    children[at] <- id
    rds[at] <- location
  }
  record$children <- children
  record$rds_children <- rds
  record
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
  ids <- record[[merge_field("ids")]]
  if (!is.null(ids)) {
    rds <- as.character(record[[merge_field("locations")]])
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

# The shape of a lineage ---------------------------------------------------

# A lineage lists every ancestor's id, oldest first, and reads as a chain
# (each ancestor the child of the one before) as long as no merge is among
# them. A record that a merge made, or that descends from one, also holds
# this field: one string per ancestor in `lineage`, at the same place, with
# the places in `lineage` of that ancestor's parents, joined by "," ("" for
# an ancestor whose parents the lineage does not hold). The record's own
# parents are those of folvex_parents(). A record without it is a chain,
# as every record made before merges kept their shape.
lineage_shape_field <- "lineage_parents"

# The shape of a record's lineage: a list with, for each ancestor, the
# places of its parents (an integer vector); NULL when it is not known (a
# field that is not sound, or a merged record without one whose parents
# had ancestors).
lineage_shape <- function(record) {
  lineage <- as.character(record[["lineage"]])
  n <- length(lineage)
  stored <- record[[lineage_shape_field]]
  if (!is.null(stored)) return(read_lineage_shape(stored, n))
  if (is.null(record[[merge_field("ids")]])) return(chain_shape(n))
  if (all(lineage %in% record[[merge_field("ids")]])) {
    return(rep(list(integer()), n))
  }
  NULL
}

# Each ancestor the child of the one before.
chain_shape <- function(n) {
  lapply(seq_len(n), function(k) if (k > 1L) k - 1L else integer())
}

# The stored field as places, or NULL when it is not one string per
# ancestor, each naming earlier places only.
read_lineage_shape <- function(stored, n) {
  if (!is.character(stored) || length(stored) != n || anyNA(stored)) {
    return(NULL)
  }
  shape <- lapply(strsplit(stored, ",", fixed = TRUE), function(v) {
    suppressWarnings(as.integer(v))
  })
  ok <- vapply(seq_len(n), function(k) {
    v <- shape[[k]]
    !anyNA(v) && all(v >= 1L & v < k)
  }, NA)
  if (all(ok)) shape else NULL
}

# The shape of the lineage of a record made from `parents` (a list of
# records), as expected_lineage() lists it: each parent's ancestors keep
# their parents, and each parent gets its own. NULL when a parent's shape
# is not known.
expected_shape <- function(parents) {
  lineage <- expected_lineage(parents)
  shape <- rep(list(integer()), length(lineage))
  for (p in parents) {
    own <- lineage_shape(p)
    if (is.null(own)) return(NULL)
    theirs <- c(as.character(p[["lineage"]]), as.character(p[["object_id"]]))
    own <- c(own, list(own_parent_places(p)))
    at <- match(theirs, lineage)
    for (k in seq_along(theirs)) {
      up <- at[own[[k]][!is.na(own[[k]])]]
      shape[[at[[k]]]] <- sort(unique(c(shape[[at[[k]]]], up)))
    }
  }
  shape
}

# The places in a record's lineage of its own parents; a record that names
# no parent but has a lineage (one given by hand) follows its last
# ancestor, as a chain does.
own_parent_places <- function(record) {
  lineage <- as.character(record[["lineage"]])
  ids <- record_parents(record)$parent_id
  if (!length(ids)) return(if (length(lineage)) length(lineage) else integer())
  at <- match(ids, lineage)
  at[!is.na(at)]
}

# The record with the shape of its lineage, made from its `parents`, when
# that is known and is not a chain; without the field otherwise.
with_lineage_shape <- function(record, parents) {
  record[[lineage_shape_field]] <- NULL
  shape <- expected_shape(parents)
  if (is.null(shape) || identical(shape, chain_shape(length(shape)))) {
    return(record)
  }
  record[[lineage_shape_field]] <- vapply(shape, paste, "", collapse = ",")
  record
}

# A lineage as the stages that lead to a record, for display: each stage an
# ancestor's id, or the inputs of a merge in parentheses joined by " + ",
# each input with the stages that lead to it from where they part, so that
# no merge reads as a chain. `parents` are the places in `lineage` of the
# record's own parents. NULL when the shape is not known.
lineage_stages <- function(lineage, shape, parents) {
  if (is.null(shape)) return(NULL)
  memo <- vector("list", length(lineage))
  stages <- function(k) {
    if (!is.null(memo[[k]])) return(memo[[k]])
    up <- shape[[k]]
    out <- c(if (length(up)) joined(up), lineage[[k]])
    memo[[k]] <<- out
    out
  }
  joined <- function(places) {
    if (length(places) == 1L) return(stages(places))
    branches <- lapply(places, stages)
    common <- 0L
    shortest <- min(lengths(branches))
    while (common < shortest &&
           all(vapply(branches, function(b) identical(b[[common + 1L]],
                                                      branches[[1L]][[common + 1L]]), NA))) {
      common <- common + 1L
    }
    rest <- lapply(branches, function(b) b[seq_along(b) > common])
    rest <- Filter(length, rest)
    group <- if (length(rest) > 1L) {
      branch <- vapply(rest, function(b) {
        if (length(b) > 1L) sprintf("(%s)", paste(b, collapse = " > ")) else b
      }, "")
      sprintf("(%s)", paste(branch, collapse = " + "))
    } else if (length(rest)) rest[[1L]]
    c(branches[[1L]][seq_len(common)], group)
  }
  parents <- parents[!is.na(parents)]
  if (!length(parents)) return(NULL)
  joined(parents)
}
