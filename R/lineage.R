#' Derive a child's folvex record from its parent's
#'
#' Makes the record of an object derived from another one (a subset, a
#' filtered copy): the child inherits the parent's sample metadata
#' (`animal_id`, `species`, `sex`, `age`, `condition`, `tissue`) and its
#' `project` and `researcher`; its `parent_id` and `rds_parent` point at the
#' parent's `object_id` and `rds_self`; its `lineage` is the parent's lineage
#' followed by the parent's id, so that it lists every ancestor from the
#' first. The child starts without children. Register it in the parent's
#' record with [register_child()].
#'
#' @param parent The parent's folvex record.
#' @param object_id,rds_self The child's identifier and RDS location.
#' @param date,notes The child's own date and notes.
#' @param extra_keys,extra_values Extra fields of the child, as in
#'   [build_folvex()]; the parent's extra fields are not inherited.
#'
#' @return The child's record.
#' @seealso [register_child()], [build_folvex()]
#' @export
#' @examples
#' parent <- build_folvex("spleen_m12", "spleen_m12.rds", animal_id = "M12",
#'   species = "mouse", tissue = "spleen")
#' child <- derive_folvex(parent, "spleen_m12_tcells", "spleen_m12_tcells.rds",
#'   notes = "T cells only")
#' child[c("parent_id", "rds_parent", "lineage", "species")]
derive_folvex <- function(parent, object_id, rds_self = NA_character_,
                          date = NA_character_, notes = NA_character_,
                          extra_keys = character(),
                          extra_values = character()) {
  check_folvex(parent, "parent")
  build_folvex(
    object_id, rds_self,
    animal_id = parent$animal_id, species = parent$species,
    sex = parent$sex, age = parent$age, condition = parent$condition,
    tissue = parent$tissue, project = parent$project,
    researcher = parent$researcher, date = date, notes = notes,
    parent_id = parent$object_id, rds_parent = parent$rds_self,
    lineage = expected_lineage(list(parent)),
    extra_keys = extra_keys, extra_values = extra_values
  )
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
