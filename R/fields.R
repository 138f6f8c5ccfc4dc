# The fields of a folvex record and of a log entry, and the checks that
# report what is wrong with either. These two tables are the one definition
# that every checker, reader and writer of the R layer uses.

# The record's 18 standard fields, in the order the library lays them out.
# kind: "string" (one string, NA allowed), "time" (the text of the moment
# the record was made), "ids" (a character vector of ids, no NA) or
# "locations" (a character vector of file locations, NA allowed).
# group: where the field belongs when a record is shown.
record_fields <- data.frame(
  name = c("object_id", "rds_self", "created", "animal_id", "species", "sex",
           "age", "condition", "tissue", "project", "researcher", "date",
           "notes", "parent_id", "rds_parent", "lineage", "children",
           "rds_children"),
  kind = c("string", "string", "time", rep("string", 12L), "ids", "ids",
           "locations"),
  group = c("identity", "identity", "identity", rep("sample", 6L), "project",
            "project", "project", "notes", "lineage", "lineage", "lineage",
            "lineage", "lineage"),
  stringsAsFactors = FALSE)

# Extra fields that the package itself gives meaning to: a merged record's
# parents (see folvex_parents()). No record may take them as free extra
# fields.
record_merge_fields <- data.frame(
  name = c("parent_ids", "rds_parents"),
  kind = c("ids", "locations"),
  stringsAsFactors = FALSE)

# A log entry's five fields, in the order the library lays them out.
# kind: "string" (one string, not NA), "time" (one string), "count" (one
# whole number from 0 to 2147483647, or NA) or "params" (a list).
entry_field_table <- data.frame(
  name = c("step", "time", "n_cells", "n_genes", "params"),
  kind = c("string", "time", "count", "count", "params"),
  stringsAsFactors = FALSE)

entry_fields <- entry_field_table$name

# The one member of an entry's params that the package reserves for what it
# records about a step itself (a named list; see ?log_step and ?logged):
# `call` (the call's text), `package` and `version` (the function's package
# and that package's version), `n_features` (the number of features the
# step used, apart from the object's genes).
params_meta_name <- ".tolvane"
params_meta_fields <- data.frame(
  name = c("call", "package", "version", "n_features"),
  kind = c("string", "string", "string", "count"),
  stringsAsFactors = FALSE)

# The 18 standard names, as the library lays them out: read once from a
# record that the library builds, then kept.
standard_names_cache <- new.env(parent = emptyenv())

folvex_field_names <- function() {
  fields <- standard_names_cache$fields
  if (is.null(fields)) {
    fields <- names(build_folvex(NA_character_))
    standard_names_cache$fields <- fields
  }
  fields
}

check_folvex <- function(record, what) {
  if (!is.list(record) || !validate_folvex(record)) {
    stop(sprintf("`%s` is not a folvex record: %s", what,
                 describe_non_record(record)), call. = FALSE)
  }
  invisible(record)
}

#' What is wrong with a folvex record
#'
#' [validate_folvex()] checks only that the standard names are there.
#' `folvex_problems()` looks at the values too and lists everything that
#' would mislead a reader of the record or the lineage tools:
#'
#' * `record` is not a list, or lacks names;
#' * a standard field is missing, or a name appears more than once;
#' * `object_id` is missing or `NA`;
#' * a string field (`object_id`, `rds_self`, `created`, the sample fields,
#'   `project`, `researcher`, `date`, `notes`, `parent_id`, `rds_parent`)
#'   is not a single string;
#' * `lineage`, `children` or `rds_children` is not a character vector, or
#'   `lineage` or `children` holds an `NA` id;
#' * `children` and `rds_children` differ in length;
#' * the record is listed as its own child, parent or ancestor, including
#'   among the `parent_ids` of a merged record (see [folvex_parents()]);
#' * a merged record's `parent_ids` and `rds_parents` are not character
#'   vectors of the same length.
#'
#' @param record The record to check: any value.
#'
#' @return A data frame with one row per problem and the columns `field`
#'   (the field concerned, `NA` for the record as a whole) and `problem`;
#'   zero rows when there is nothing wrong.
#' @seealso [validate_folvex()], [log_problems()]
#' @export
#' @examples
#' rec <- build_folvex("pbmc_d3", "pbmc_d3.rds", species = "human")
#' folvex_problems(rec)
#'
#' rec$object_id <- NA_character_
#' rec$children <- c("pbmc_d3_t", "pbmc_d3_b")
#' rec$species <- c("human", "mouse")
#' rec$rds_parent <- NULL
#' folvex_problems(rec)
folvex_problems <- function(record) {
  field <- character()
  problem <- character()
  add <- function(f, p) {
    field <<- c(field, f)
    problem <<- c(problem, p)
  }
  done <- function() {
    data.frame(field = field, problem = problem, stringsAsFactors = FALSE)
  }
  if (!is.list(record) || is.data.frame(record)) {
    add(NA_character_, sprintf("the record is not a list but %s",
                               describe_value(record)))
    return(done())
  }
  keys <- names(record)
  if (is.null(keys)) {
    add(NA_character_, "the record's elements have no names")
    return(done())
  }
  fields <- folvex_field_names()
  for (f in fields[!fields %in% keys]) add(f, "is missing")
  unnamed <- sum(is.na(keys) | !nzchar(keys))
  if (unnamed > 0L) {
    add(NA_character_, sprintf("%s without a name", n_elements(unnamed)))
  }
  named <- keys[!is.na(keys) & nzchar(keys)]
  for (f in unique(named[duplicated(named)])) {
    add(f, sprintf("appears %d times", sum(named == f)))
  }

  single_string <- function(v) is.character(v) && length(v) == 1L
  id <- record[["object_id"]]
  if ("object_id" %in% keys) {
    if (!single_string(id)) {
      add("object_id", sprintf("must be a single string, not %s",
                               describe_value(id)))
    } else if (is.na(id)) {
      add("object_id", "is NA: the record has no identity")
    }
  }
  for (f in setdiff(fields[-c(1L, 16:18)], "object_id")) {
    v <- record[[f]]
    if (f %in% keys && !single_string(v)) {
      add(f, sprintf("must be a single string, not %s", describe_value(v)))
    }
  }
  for (f in fields[16:18]) {
    v <- record[[f]]
    if (!f %in% keys) next
    if (!is.character(v)) {
      add(f, sprintf("must be a character vector, not %s", describe_value(v)))
    } else if (f != "rds_children" && anyNA(v)) {
      add(f, "holds an NA id")
    }
  }
  children <- record[["children"]]
  rds_children <- record[["rds_children"]]
  if (is.character(children) && is.character(rds_children) &&
      length(children) != length(rds_children)) {
    add("rds_children", sprintf(
      "has %s but `children` has %d: they must pair up",
      n_elements(length(rds_children)), length(children)))
  }

  parent_ids <- record[["parent_ids"]]
  rds_parents <- record[["rds_parents"]]
  if (!is.null(parent_ids) || !is.null(rds_parents)) {
    if (!is.character(parent_ids)) {
      add("parent_ids", sprintf("must be a character vector, not %s",
                                describe_value(parent_ids)))
    } else if (!is.character(rds_parents)) {
      add("rds_parents", sprintf("must be a character vector, not %s",
                                 describe_value(rds_parents)))
    } else if (length(parent_ids) != length(rds_parents)) {
      add("rds_parents", sprintf(
        "has %s but `parent_ids` has %d: they must pair up",
        n_elements(length(rds_parents)), length(parent_ids)))
    }
  }

  if (single_string(id) && !is.na(id)) {
    quoted <- encodeString(id, quote = "\"")
    own <- list(children = children, parent_id = record[["parent_id"]],
                parent_ids = parent_ids, lineage = record[["lineage"]])
    for (f in names(own)) {
      v <- own[[f]]
      if (!is.character(v) || !id %in% v) next
      add(f, if (f == "parent_id") {
        sprintf("is the record's own id (%s)", quoted)
      } else {
        sprintf("lists the record itself (%s)", quoted)
      })
    }
  }
  done()
}

n_elements <- function(n) sprintf("%d element%s", n, if (n == 1L) "" else "s")

#' What is wrong with a processing log
#'
#' Checks every entry of a log for what [log_table()] and the other readers
#' of a log rely on: each element is an entry (a list) with a `step` that is
#' a single string and not `NA`, a `time` that is a single string, counts
#' `n_cells` and `n_genes` that are single whole numbers, neither `NA` nor
#' negative, and `params` that is a list.
#'
#' @param log A processing log: a list of entries. A container holding one
#'   (see [processing_log()]) is read too.
#'
#' @return A data frame with one row per problem and the columns `entry`
#'   (the entry's position, `NA` for the log as a whole), `field` (`NA` when
#'   the problem is the entry itself) and `problem`; zero rows when there is
#'   nothing wrong.
#' @seealso [folvex_problems()] for a record.
#' @export
#' @examples
#' log <- log_step(NULL, "load", n_cells = 2700, n_genes = 32738)
#' log_problems(log)
#' log[[2]] <- list(step = NA_character_, time = "today", n_cells = -5L,
#'   n_genes = NA_integer_, params = list())
#' log[[3]] <- "normalized"
#' log_problems(log)
log_problems <- function(log) {
  if (is.object(log) && !is.data.frame(log)) {
    # a container: its log, when it is one that processing_log() reads
    held <- tryCatch(processing_log(log), error = function(e) NULL)
    if (!is.null(held)) log <- held
  }
  if (is.null(log)) log <- list()
  if (!is.list(log) || is.object(log)) {
    return(log_problem_frame(NA_integer_, NA_character_,
      sprintf("the log is not a list of entries but %s", describe_value(log))))
  }
  if (validate_folvex(log)) {
    return(log_problem_frame(NA_integer_, NA_character_,
      "the log is a folvex record, not a list of entries"))
  }
  # only the entries that are not as build_log_entry() makes them are
  # looked at field by field
  suspect <- which(!vapply(log, entry_ok, NA, USE.NAMES = FALSE))
  found <- lapply(log[suspect], entry_problems)
  n <- vapply(found, function(f) length(f$problem), 0L)
  log_problem_frame(
    rep.int(suspect, n),
    unlist(lapply(found, `[[`, "field"), use.names = FALSE),
    unlist(lapply(found, `[[`, "problem"), use.names = FALSE)
  )
}

log_problem_frame <- function(entry, field, problem) {
  data.frame(entry = as.integer(entry), field = as.character(field),
             problem = as.character(problem), stringsAsFactors = FALSE)
}

# The problems of one entry, as two parallel vectors.
entry_problems <- function(e) {
  if (!is.list(e) || is.object(e)) {
    return(list(field = NA_character_,
                problem = sprintf("is not an entry (a list) but %s",
                                  describe_value(e))))
  }
  field <- character()
  problem <- character()
  add <- function(f, p) {
    field <<- c(field, f)
    problem <<- c(problem, p)
  }
  keys <- names(e)
  if (is.null(keys)) keys <- rep("", length(e))
  for (f in entry_fields) {
    if (!f %in% keys) {
      add(f, "is missing")
    }
  }
  step <- e[["step"]]
  if (!is.null(step)) {
    if (!is.character(step) || length(step) != 1L) {
      add("step", sprintf("must be a single string, not %s", describe_value(step)))
    } else if (is.na(step)) {
      add("step", "is NA")
    }
  }
  time <- e[["time"]]
  if (!is.null(time) && (!is.character(time) || length(time) != 1L)) {
    add("time", sprintf("must be a single string, not %s", describe_value(time)))
  }
  for (f in c("n_cells", "n_genes")) {
    v <- e[[f]]
    if (is.null(v)) next
    if (!(is.integer(v) || is.double(v) || is.logical(v)) ||
        length(v) != 1L || is.object(v) || (is.logical(v) && !is.na(v))) {
      add(f, sprintf("must be a single count, not %s", describe_value(v)))
    } else if (is.na(v)) {
      add(f, "is NA")
    } else if (v != trunc(v)) {
      add(f, sprintf("must be a whole number, not %s", describe_value(v)))
    } else if (v < 0) {
      add(f, sprintf("is negative (%s)", format(v)))
    }
  }
  params <- e[["params"]]
  if (!is.null(params) && !is.list(params)) {
    add("params", sprintf("must be a list, not %s", describe_value(params)))
  }
  dup <- unique(keys[duplicated(keys) & keys %in% entry_fields])
  for (f in dup) add(f, "appears more than once")
  list(field = field, problem = problem)
}
