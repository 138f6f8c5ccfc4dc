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
