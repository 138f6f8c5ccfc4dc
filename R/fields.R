# The fields of a folvex record and of a log entry, and the checks that
# report what is wrong with either. These tables are the one definition
# that every checker, reader and writer of the R layer uses: what the
# checkers below accept, the JSON writer writes and its reader gives back
# identical, and what they refuse, the problem reports name.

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
# records about a step itself (a named list; see ?log_step and ?logged), by
# kind:
# - "string": `call` (the call's text), `package` and `version` (the
#   package of the function or method that ran, and its version),
#   `assigned` (the name a step of a block was assigned to), `why` (why the
#   step cannot be run again);
# - "count": `n_features` (the number of features the step used, apart
#   from the object's genes);
# - "strings" (a character vector, no NA): `input` (the caller's variables
#   that held the inputs), `uses` (names made by earlier steps of a block);
# - "values" (a named list of parameter values): `values` (the caller's
#   variables that the arguments read), `defaults` (the defaults in effect);
# - "digests" (a named list of list(description =, xxhash64 =)): `digests`;
# - "rng" (list(kind = <3 strings>, and seed = <integers> or lcg_seed =
#   <one integer>)): `rng`, the random-number state before the step;
# - "flag": `replayable`.
params_meta_name <- ".tolvane"
params_meta_fields <- data.frame(
  name = c("call", "package", "version", "n_features", "input", "values",
           "digests", "defaults", "rng", "assigned", "uses", "replayable",
           "why"),
  kind = c("string", "string", "string", "count", "strings", "values",
           "digests", "values", "rng", "string", "strings", "flag",
           "string"),
  stringsAsFactors = FALSE)

# The catalog's columns, in order (see ?folvex_catalog). type: the R type
# of the column ("list" for a list of character vectors); source: what
# gives its values ("sidecar" the sidecar's path, "record" and "merge" the
# record's fields, "data" the data file, "log" the log, "check" the
# catalog's own checks, "root" the project); db: how the shared catalog
# keeps it ("key" part of a dataset's key, "link" one row a value in
# `dataset_links`, else the SQL type of its column in `datasets`, NA when
# kept elsewhere), and since: the schema version that added that column.
catalog_columns <- local({
  last <- entry_field_table[entry_field_table$kind %in% c("string", "count"), ]
  last_type <- ifelse(last$kind == "count", "integer", "character")
  record_type <- ifelse(record_fields$kind %in% c("ids", "locations"), "list",
                        "character")
  data.frame(
    name = c("sidecar", record_fields$name, "parents", "rds_parents",
             "data_file", "data_format", "data_class", "data_exists",
             "n_log_entries", paste0("last_", last$name), "problem", "root"),
    type = c("character", record_type, "list", "list", "character",
             "character", "character", "logical", "integer", last_type,
             "character", "character"),
    source = c("sidecar", rep("record", nrow(record_fields)), "merge", "merge",
               rep("data", 4L), rep("log", 1L + nrow(last)), "check", "root"),
    db = c("key", ifelse(record_type == "list", "link", "TEXT"), "link",
           "link", "TEXT", "TEXT", "TEXT", "BOOLEAN", "INTEGER",
           ifelse(last$kind == "count", "INTEGER", "TEXT"), "TEXT", NA),
    since = c(NA, rep(1L, nrow(record_fields)), 1L, 1L, 1L, 2L, 2L, 1L, 1L,
              rep(1L, nrow(last)), 1L, NA),
    stringsAsFactors = FALSE)
})

# A catalog of no rows: every column of `catalog_columns`, of its type.
empty_catalog_columns <- function() {
  columns <- lapply(catalog_columns$type, vector, length = 0L)
  names(columns) <- catalog_columns$name
  columns
}

# Lists in a step's parameters nest no deeper than this.
params_max_depth <- 64L

# The atomic types a parameter may have.
params_atomic_types <- c("logical", "integer", "double", "character")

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

# The standard fields of one kind.
record_fields_of <- function(kind) record_fields$name[record_fields$kind %in% kind]

# Text -----------------------------------------------------------------------

# `x` (a character vector) in UTF-8, or NULL when some element is marked as
# bytes or is not valid text.
as_utf8 <- function(x) {
  enc <- Encoding(x)
  if (any(enc == "bytes")) return(NULL)
  # enc2utf8() turns bytes that are not text in the native encoding into
  # escapes such as "<e9>"; in a UTF-8 session they are caught before.
  native <- enc == "unknown"
  if (any(native) && isTRUE(l10n_info()[["UTF-8"]]) &&
      !all(validUTF8(x[native]))) {
    return(NULL)
  }
  x <- enc2utf8(x)
  if (!all(validUTF8(x))) return(NULL)
  x
}

is_text <- function(x) !length(x) || !is.null(as_utf8(x))

# A character vector without attributes.
is_plain_strings <- function(v) is.character(v) && is.null(attributes(v))

# The rule for one value of a field of the given kind (see the tables
# above): NULL when the value is of its kind, else what is wrong. `shape`
# problems are those no part of the package accepts (the JSON writer
# refuses them); the others (an NA id) mislead a reader of the record but
# can be stored and written.
field_problem <- function(kind, v, shape = TRUE) {
  if (shape) {
    single <- kind %in% c("string", "time")
    if (!is.character(v) || (single && length(v) != 1L)) {
      return(sprintf("must be %s, not %s",
                     if (single) "a single string" else "a character vector",
                     describe_value(v)))
    }
    if (!is.null(attributes(v))) {
      return(sprintf("must be %s without attributes, not one with %s",
                     if (single) "a single string" else "a character vector",
                     attribute_list(v)))
    }
    if (!is_text(v)) return("holds a string that is not valid UTF-8")
    return(NULL)
  }
  if (kind == "ids" && is.character(v) && anyNA(v)) return("holds an NA id")
  NULL
}

attribute_list <- function(v, a = names(attributes(v))) {
  sprintf("the attribute%s %s", if (length(a) > 1L) "s" else "",
          paste0("`", a, "`", collapse = ", "))
}

# Records -----------------------------------------------------------------

# Whether `record` has the shape every part of the package relies on: a
# plain named list with every standard field, each name once, and every
# field a character vector without attributes in valid text (a single
# string for the string fields). Primitive tests only, for the common case;
# record_problems() says what is wrong when it is not.
record_shape_ok <- function(record) {
  if (!is.list(record) || is.object(record) ||
      !identical(names(attributes(record)), "names") ||
      !validate_folvex(record)) {
    return(FALSE)
  }
  keys <- names(record)
  if (anyNA(keys) || !all(nzchar(keys)) || anyDuplicated(keys)) return(FALSE)
  if (!all(vapply(record, is_plain_strings, NA, USE.NAMES = FALSE))) return(FALSE)
  single <- record_fields_of(c("string", "time"))
  if (!all(lengths(record[single]) == 1L)) return(FALSE)
  is_text(keys) && is_text(unlist(record, use.names = FALSE))
}

# Every problem of a record, as a data frame of `field`, `problem` and
# `shape` (see field_problem()).
record_problems <- function(record) {
  found <- problem_list()
  add <- found$add
  if (!is.list(record) || is.data.frame(record) || is.object(record)) {
    add(NA_character_, sprintf("the record is not a list but %s",
                               describe_value(record)))
    return(found$frame())
  }
  keys <- names(record)
  if (is.null(keys)) {
    add(NA_character_, "the record's elements have no names")
    return(found$frame())
  }
  extra_attrs <- setdiff(names(attributes(record)), "names")
  if (length(extra_attrs)) {
    add(NA_character_, sprintf("the record carries %s besides its names",
                               attribute_list(NULL, extra_attrs)))
  }
  fields <- folvex_field_names()
  for (f in fields[!fields %in% keys]) add(f, "is missing")
  unnamed <- sum(is.na(keys) | !nzchar(keys))
  if (unnamed > 0L) {
    add(NA_character_, sprintf("%s without a name", count_of(unnamed, "element")))
  }
  named <- keys[!is.na(keys) & nzchar(keys)]
  for (f in unique(named[duplicated(named)])) {
    add(f, sprintf("appears %d times", sum(named == f)))
  }
  if (!is_text(named)) add(NA_character_, "a field name is not valid UTF-8")

  # every field by its kind: the standard ones by the table, the merge
  # fields by theirs, and any other extra field is a character vector
  kinds <- c(stats::setNames(record_fields$kind, record_fields$name),
             stats::setNames(record_merge_fields$kind, record_merge_fields$name))
  for (f in unique(named)) {
    kind <- if (f %in% names(kinds)) kinds[[f]] else "locations"
    v <- record[[f]]
    p <- field_problem(kind, v)
    if (!is.null(p)) add(f, p) else {
      p <- field_problem(kind, v, shape = FALSE)
      if (!is.null(p)) add(f, p, shape = FALSE)
    }
  }
  if ("object_id" %in% keys) {
    id <- record[["object_id"]]
    if (is.character(id) && length(id) == 1L && is.na(id)) {
      add("object_id", "is NA: the record has no identity", shape = FALSE)
    }
  }
  children <- record[["children"]]
  rds_children <- record[["rds_children"]]
  if (is.character(children) && is.character(rds_children) &&
      length(children) != length(rds_children)) {
    add("rds_children", sprintf(
      "has %s but `children` has %d: they must pair up",
      count_of(length(rds_children), "element"), length(children)),
      shape = FALSE)
  }
  merge_problems(record, add)
  self_problems(record, add)
  found$frame()
}

# A merged record as merge_folvex() makes it: both merge fields, of one
# length, and no single parent beside them.
merge_problems <- function(record, add) {
  merge <- record_merge_fields$name
  held <- merge[merge %in% names(record)]
  if (!length(held)) return()
  if (length(held) < length(merge)) {
    add(setdiff(merge, held)[[1L]], sprintf(
      "is missing although `%s` is there: a merged record has both",
      held[[1L]]), shape = FALSE)
    return()
  }
  values <- lapply(merge, function(f) record[[f]])
  if (!all(vapply(values, is.character, NA))) return()
  if (length(values[[1L]]) != length(values[[2L]])) {
    add(merge[[2L]], sprintf(
      "has %s but `%s` has %d: they must pair up",
      count_of(length(values[[2L]]), "element"), merge[[1L]],
      length(values[[1L]])), shape = FALSE)
  }
  for (f in c("parent_id", "rds_parent")) {
    v <- record[[f]]
    if (is.character(v) && length(v) == 1L && !is.na(v)) {
      add(f, sprintf(paste0(
        "is %s although the record is merged (it has `%s`): a merged ",
        "record's parents are all in `%s`"),
        encodeString(v, quote = "\""), merge[[1L]], merge[[1L]]),
        shape = FALSE)
    }
  }
}

# The record listed as its own child, parent or ancestor.
self_problems <- function(record, add) {
  id <- record[["object_id"]]
  if (!is.character(id) || length(id) != 1L || is.na(id)) return()
  quoted <- encodeString(id, quote = "\"")
  for (f in c("children", "parent_id", record_merge_fields$name[[1L]],
              "lineage")) {
    v <- record[[f]]
    if (!is.character(v) || !id %in% v) next
    add(f, if (f == "parent_id") {
      sprintf("is the record's own id (%s)", quoted)
    } else {
      sprintf("lists the record itself (%s)", quoted)
    }, shape = FALSE)
  }
}

# A collector of problems: add(field, problem) and, for an entry, the
# entry's position.
problem_list <- function() {
  field <- character()
  problem <- character()
  shapes <- logical()
  list(
    add = function(f, p, shape = TRUE) {
      is_shape <- shape
      field <<- c(field, f)
      problem <<- c(problem, p)
      shapes <<- c(shapes, is_shape)
    },
    frame = function() {
      data.frame(field = as.character(field), problem = as.character(problem),
                 shape = as.logical(shapes), stringsAsFactors = FALSE)
    })
}

# Refuses a value that is not a record every part of the package can use,
# naming `what` and the first problem.
check_folvex <- function(record, what) {
  if (record_shape_ok(record)) return(invisible(record))
  if (!is.list(record) || is.object(record) || !validate_folvex(record)) {
    abort("record", sprintf("`%s` is not a folvex record: %s", what,
                            describe_non_record(record)),
          data = list(arg = what))
  }
  p <- record_problems(record)
  p <- p[p$shape, , drop = FALSE]
  abort("record", sprintf("`%s` is not a usable folvex record: %s", what,
                          describe_problem(p$field[[1L]], p$problem[[1L]], what)),
        data = list(arg = what))
}

describe_problem <- function(field, problem, what) {
  if (is.na(field)) problem else sprintf("`%s$%s` %s", what, field, problem)
}

#' What is wrong with a folvex record
#'
#' [validate_folvex()] checks only that the standard names are there.
#' `folvex_problems()` looks at the values too and lists everything that
#' would mislead a reader of the record or the lineage tools, or that the
#' package refuses to store or write as JSON:
#'
#' * `record` is not a list, lacks names, or carries attributes other than
#'   its names;
#' * a standard field is missing, or a name appears more than once;
#' * `object_id` is missing or `NA`;
#' * a string field (`object_id`, `rds_self`, `created`, the sample fields,
#'   `project`, `researcher`, `date`, `notes`, `parent_id`, `rds_parent`)
#'   is not a single string;
#' * `lineage`, `children`, `rds_children` or an extra field is not a
#'   character vector without attributes, or `lineage` or `children` holds
#'   an `NA` id;
#' * a string or a name is not valid UTF-8 text;
#' * `children` and `rds_children` differ in length;
#' * the record is listed as its own child, parent or ancestor, including
#'   among the `parent_ids` of a merged record (see [folvex_parents()]);
#' * a merged record is not as [merge_folvex()] makes it: `parent_ids` and
#'   `rds_parents` are not both there, differ in length, or `parent_ids`
#'   holds an `NA` id, or `parent_id` or `rds_parent` is not `NA` beside
#'   them.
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
  if (record_surely_sound(record)) {
    return(data.frame(field = character(), problem = character(),
                      stringsAsFactors = FALSE))
  }
  p <- record_problems(record)
  p$shape <- NULL
  p
}

# TRUE when cheap tests show that a record has no problem (FALSE says only
# that folvex_problems() must look).
record_surely_sound <- function(record) {
  record_shape_ok(record) && !length(meaning_suspects(record))
}

# Whether a record of the right shape may still have problems of meaning:
# cheap tests that rule them out for the common record.
meaning_suspects <- function(record) {
  id <- record[["object_id"]]
  merge <- record_merge_fields$name
  c(if (is.na(id)) "object_id",
    if (anyNA(record[["lineage"]]) || anyNA(record[["children"]])) "ids",
    if (length(record[["children"]]) != length(record[["rds_children"]])) "children",
    if (any(merge %in% names(record))) "merge",
    if (id %in% c(record[["children"]], record[["parent_id"]],
                  record[["lineage"]])) "self")
}

# Log entries -------------------------------------------------------------------

#' What is wrong with a processing log
#'
#' Checks every entry of a log for what [log_table()], the JSON writer and
#' the other readers of a log rely on: each element is an entry (a list of
#' the fields `step`, `time`, `n_cells`, `n_genes` and `params`, in this
#' order, as [build_log_entry()] makes it) with a `step` that is a single
#' string and not `NA`, a `time` that is a single string, counts `n_cells`
#' and `n_genes` that are single integers, `NA` or not negative, and
#' `params` that is a list JSON can carry: `NULL`, logical, integer, double
#' and character vectors without attributes other than names, and lists of
#' these, in valid UTF-8 text, nested at most 64 deep. The reserved member
#' `.tolvane` of `params`, when there, is a named list of `call`, `package`
#' and `version` (single strings) and `n_features` (a single integer).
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
#'   n_genes = NA_integer_, params = list(m = matrix(1:4, 2)))
#' log[[3]] <- "normalized"
#' log_problems(log)
log_problems <- function(log) {
  if (is.object(log) && !is.data.frame(log)) {
    # a container: its log, when it is one that processing_log() reads
    held <- tryCatch(processing_log(log), error = function(e) NULL)
    if (!is.null(held)) log <- held
  }
  if (is.null(log)) log <- list()
  problem <- log_shape_problem(log)
  if (!is.null(problem)) {
    return(log_problem_frame(NA_integer_, NA_character_, problem))
  }
  suspect <- which(!entries_ok(log))
  found <- lapply(log[suspect], entry_problems)
  n <- vapply(found, function(f) length(f$problem), 0L)
  log_problem_frame(
    rep.int(suspect, n),
    unlist(lapply(found, `[[`, "field"), use.names = FALSE),
    unlist(lapply(found, `[[`, "problem"), use.names = FALSE)
  )
}

# What is wrong with `log` as a whole, or NULL.
log_shape_problem <- function(log) {
  if (!is.list(log) || is.object(log)) {
    return(sprintf("the log is not a list of entries but %s", describe_value(log)))
  }
  if (validate_folvex(log)) {
    return("the log is a folvex record, not a list of entries")
  }
  NULL
}

log_problem_frame <- function(entry, field, problem) {
  data.frame(entry = as.integer(entry), field = as.character(field),
             problem = as.character(problem), stringsAsFactors = FALSE)
}

# Whether each entry of `log` (a list) is as the table says, all entries at
# once with primitive tests; entry_problems() says what is wrong with one
# that is not. With `params = FALSE` the parameters' values are left out:
# only that they are a list and their reserved member is looked at.
entries_ok <- function(log, params = TRUE) {
  n <- length(log)
  if (!n) return(logical())
  ok <- vapply(log, is.list, NA, USE.NAMES = FALSE) &
    lengths(log) == length(entry_fields)
  ok[ok] <- !vapply(log[ok], is.object, NA, USE.NAMES = FALSE)
  at <- which(ok)
  if (!length(at)) return(ok)
  e <- log[at]
  names_ok <- vapply(e, function(x) identical(names(x), entry_fields) &&
                       identical(names(attributes(x)), "names"), NA,
                     USE.NAMES = FALSE)
  good <- names_ok
  for (k in seq_along(entry_fields)) {
    values <- lapply(e, .subset2, k)
    good <- good & fields_ok(entry_field_table$kind[[k]], values, params)
  }
  ok[at] <- good
  ok
}

# Whether each of `values` is of the entry field kind `kind`, vectorised.
fields_ok <- function(kind, values, params = TRUE) {
  switch(kind,
    string = , time = {
      ok <- vapply(values, is.character, NA, USE.NAMES = FALSE) &
        lengths(values) == 1L & vapply(values, function(v) is.null(attributes(v)), NA)
      if (any(ok)) {
        s <- unlist(values[ok], use.names = FALSE)
        if (!is_text(s)) ok[ok] <- vapply(s, is_text, NA, USE.NAMES = FALSE)
        if (kind == "string") ok[ok] <- !is.na(s)
      }
      ok
    },
    count = {
      ok <- vapply(values, is.integer, NA, USE.NAMES = FALSE) &
        lengths(values) == 1L & vapply(values, function(v) is.null(attributes(v)), NA)
      if (any(ok)) {
        v <- unlist(values[ok], use.names = FALSE)
        ok[ok] <- is.na(v) | v >= 0L
      }
      ok
    },
    params = {
      ok <- vapply(values, is.list, NA, USE.NAMES = FALSE)
      ok[ok] <- !vapply(values[ok], is.object, NA, USE.NAMES = FALSE)
      ok[ok] <- if (params) params_ok(values[ok]) else params_meta_ok(values[ok])
      ok
    })
}

# The problems of one entry, as two parallel vectors. A problem of the
# parameters names where it is, from `path`$params.
entry_problems <- function(e, path = NULL) {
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
  for (f in entry_fields[!entry_fields %in% keys]) add(f, "is missing")
  other <- keys[!keys %in% entry_fields]
  if (length(other)) {
    add(NA_character_, sprintf("has %s besides the five fields: %s",
                               count_of(length(other), "other element"),
                               paste0(encodeString(other, quote = "\""),
                                      collapse = ", ")))
  }
  dup <- unique(keys[duplicated(keys) & keys %in% entry_fields])
  for (f in dup) add(f, "appears more than once")
  if (!length(other) && !length(dup) && all(entry_fields %in% keys) &&
      !identical(keys, entry_fields)) {
    add(NA_character_, sprintf("has its fields in the order %s, not %s",
                               paste(keys, collapse = ", "),
                               paste(entry_fields, collapse = ", ")))
  }
  extra_attrs <- setdiff(names(attributes(e)), "names")
  if (length(extra_attrs)) {
    add(NA_character_, sprintf("carries %s besides its names",
                               attribute_list(NULL, extra_attrs)))
  }
  for (k in seq_len(nrow(entry_field_table))) {
    f <- entry_field_table$name[[k]]
    if (!f %in% keys) next
    p <- entry_field_problem(entry_field_table$kind[[k]], e[[f]],
                             if (is.null(path)) f else paste0(path, "$", f))
    if (!is.null(p)) add(f, p)
  }
  list(field = field, problem = problem)
}

# What is wrong with one value of an entry's field of kind `kind`, or NULL.
entry_field_problem <- function(kind, v, path) {
  switch(kind,
    string = , time = {
      p <- field_problem("string", v)
      if (is.null(p) && kind == "string" && is.na(v)) p <- "is NA"
      p
    },
    count = count_problem(v),
    params = {
      if (!is.list(v) || is.object(v)) {
        sprintf("must be a list, not %s", describe_value(v))
      } else {
        params_problem(v, path)
      }
    })
}

count_problem <- function(v) {
  if (is.integer(v) && length(v) == 1L && is.null(attributes(v))) {
    if (!is.na(v) && v < 0L) return(sprintf("is negative (%d)", v))
    return(NULL)
  }
  sprintf("must be a single integer (a count or NA, as build_log_entry() stores it), not %s",
          describe_value(v))
}

# Parameters -------------------------------------------------------------------

# What is wrong with a step's parameters for JSON, or NULL: `value` may hold
# only NULL, logical, integer, double and character vectors without
# attributes other than names, and lists of these, in valid UTF-8 text,
# nested at most 64 deep; its reserved member (params_meta_name) is as
# params_meta_fields says. The answer names where the problem is, starting
# from `path`: "`params$model` is a function, which JSON cannot carry".
params_problem <- function(value, path = "params") {
  problem <- value_problem(value, 1L, path)
  if (!is.null(problem)) return(problem)
  if (is.list(value) && params_meta_name %in% names(value)) {
    return(meta_problem(value[[params_meta_name]],
                        element_path(path, params_meta_name)))
  }
  NULL
}

# Refuses parameters that JSON cannot carry, naming `arg` and where in it
# the problem is: for the functions that log a step.
check_params <- function(params, arg = "params") {
  problem <- params_problem(params, arg)
  if (!is.null(problem)) abort("argument", problem, data = list(arg = arg))
  invisible(params)
}

value_problem <- function(x, depth, path) {
  if (is.null(x)) return(NULL)
  type <- typeof(x)
  attrs <- attributes(x)
  if ((!is.null(attrs) && !identical(names(attrs), "names")) ||
      !(type %in% params_atomic_types || type == "list")) {
    return(cannot_carry(path, unencodable_reason(x)))
  }
  nms <- names(x)
  if (!is.null(nms) && !is_text(nms)) {
    return(cannot_carry(path, "a value whose names are not valid UTF-8"))
  }
  if (type == "character") {
    if (!is_text(x)) return(cannot_carry(path, "a string that is not valid UTF-8"))
    return(NULL)
  }
  if (type != "list") return(NULL)
  if (depth > params_max_depth) {
    return(cannot_carry(path, sprintf("a list nested more than %d deep",
                                      params_max_depth)))
  }
  for (i in seq_along(x)) {
    p <- value_problem(x[[i]], depth + 1L, element_path(path, nms, i))
    if (!is.null(p)) return(p)
  }
  NULL
}

meta_problem <- function(meta, path) {
  keys <- names(meta)
  if (!is.list(meta) || (length(meta) && (is.null(keys) || anyDuplicated(keys)))) {
    return(sprintf("`%s` must be a named list of %s, not %s", path,
                   paste0("`", params_meta_fields$name, "`", collapse = ", "),
                   describe_value(meta)))
  }
  other <- setdiff(keys, params_meta_fields$name)
  if (length(other)) {
    return(sprintf("`%s` holds %s, which is not one of %s", path,
                   paste0("`", other, "`", collapse = ", "),
                   paste0("`", params_meta_fields$name, "`", collapse = ", ")))
  }
  for (k in seq_len(nrow(params_meta_fields))) {
    f <- params_meta_fields$name[[k]]
    if (!f %in% keys) next
    kind <- params_meta_fields$kind[[k]]
    p <- meta_member_problem(kind, meta[[f]], sprintf("%s$%s", path, f))
    if (!is.null(p)) return(p)
  }
  NULL
}

# What is wrong with one member of the reserved member, of kind `kind`
# (see params_meta_fields), as a sentence starting with `path`; or NULL.
meta_member_problem <- function(kind, v, path) {
  said <- function(p) if (!is.null(p)) sprintf("`%s` %s", path, p)
  switch(kind,
    string = , count = {
      p <- if (kind == "count") count_problem(v) else field_problem("string", v)
      # NA would be written as a tagged value rather than a plain one
      if (is.null(p) && is.na(v)) p <- "is NA"
      said(p)
    },
    strings = {
      p <- field_problem("strings", v)
      if (is.null(p) && (!length(v) || anyNA(v))) {
        p <- "must hold one string or more, none NA"
      }
      said(p)
    },
    flag = said(if (!(is.logical(v) && length(v) == 1L && !is.na(v) &&
                       is.null(attributes(v)))) {
      sprintf("must be TRUE or FALSE, not %s", describe_value(v))
    }),
    values = , digests = {
      keys <- names(v)
      if (!is.list(v) || is.object(v) || !length(v) || is.null(keys) ||
          !all(nzchar(keys)) || anyNA(keys) || anyDuplicated(keys) ||
          !identical(names(attributes(v)), "names")) {
        return(said(sprintf("must be a list named by variables, not %s",
                            describe_value(v))))
      }
      if (kind == "values") return(value_problem(v, 2L, path))
      for (i in seq_along(v)) {
        d <- v[[i]]
        if (!is.list(d) || !identical(names(d), c("description", "xxhash64")) ||
            !identical(names(attributes(d)), "names") ||
            !is.null(field_problem("string", d[[1L]])) || is.na(d[[1L]]) ||
            !is.null(field_problem("string", d[[2L]])) || is.na(d[[2L]])) {
          return(sprintf("`%s$%s` must be list(description = , xxhash64 = ) of two strings, not %s",
                         path, keys[[i]], describe_value(d)))
        }
      }
      NULL
    },
    rng = {
      ok <- is.list(v) && !is.object(v) && length(v) == 2L &&
        identical(names(attributes(v)), "names") &&
        identical(names(v)[[1L]], "kind") && names(v)[[2L]] %in% c("seed", "lcg_seed")
      if (ok) {
        kind3 <- v[[1L]]
        state <- v[[2L]]
        ok <- is_plain_strings(kind3) && length(kind3) == 3L && !anyNA(kind3) &&
          is.integer(state) && is.null(attributes(state)) && length(state) &&
          !anyNA(state) && (names(v)[[2L]] == "seed" || length(state) == 1L)
      }
      said(if (!ok) sprintf(paste0(
        "must be list(kind = <3 strings>, seed = <integers>) or ",
        "list(kind = , lcg_seed = <one integer>), not %s"), describe_value(v)))
    })
}

cannot_carry <- function(path, reason) {
  sprintf("`%s` is %s, which JSON cannot carry", path, reason)
}

element_path <- function(path, nms, i = 1L) {
  nm <- if (is.null(nms)) "" else nms[[i]]
  if (is.na(nm) || !nzchar(nm)) return(sprintf("%s[[%d]]", path, i))
  if (make.names(nm) == nm) return(sprintf("%s$%s", path, nm))
  sprintf("%s[[%s]]", path, encodeString(nm, quote = "\""))
}

# What a value that a parameter cannot be is.
unencodable_reason <- function(x) {
  if (is.function(x)) return("a function")
  if (is.environment(x)) return("an environment")
  if (inherits(x, "formula")) return("a formula")
  if (isS4(x)) {
    return(sprintf("an S4 object of class <%s>", paste(class(x), collapse = "/")))
  }
  if (is.factor(x)) {
    return("a factor (convert it with as.character() first)")
  }
  if (is.object(x)) {
    return(sprintf("an object of class <%s> (convert it to a plain vector first)",
                   paste(class(x), collapse = "/")))
  }
  if (!is.null(dim(x))) {
    return(paste0("a matrix or array (store as.vector() of it and its dim() ",
                  "as two parameters)"))
  }
  extra <- setdiff(names(attributes(x)), "names")
  if (length(extra)) {
    return(sprintf("a value with the attribute%s %s", if (length(extra) > 1L) "s" else "",
                   paste0("`", extra, "`", collapse = ", ")))
  }
  describe_value(x)
}

# Whether the reserved member of each of `values` (the params of many
# entries) is as params_meta_fields says, where there is one.
params_meta_ok <- function(values) {
  ok <- rep(TRUE, length(values))
  has_meta <- vapply(values, function(v) {
    is.list(v) && params_meta_name %in% names(v)
  }, NA, USE.NAMES = FALSE)
  if (any(has_meta)) {
    ok[has_meta] <- vapply(values[has_meta], function(v) {
      is.null(meta_problem(v[[params_meta_name]], "p"))
    }, NA, USE.NAMES = FALSE)
  }
  ok
}

# Whether each of `values` (the params of many entries) is as
# params_problem() wants it, level by level: a few vectorised passes per
# level of nesting instead of several calls per value. It agrees with
# params_problem() on every value (a test holds it to that).
params_ok <- function(values) {
  n <- length(values)
  ok <- rep(TRUE, n)
  if (!n) return(ok)
  owner <- seq_len(n)
  depth <- 1L
  ok <- params_meta_ok(values)
  while (length(values)) {
    type <- vapply(values, typeof, "", USE.NAMES = FALSE)
    attrs <- lapply(values, attributes)
    has_attrs <- which(lengths(attrs) > 0L)
    bad <- !(type %in% params_atomic_types | type == "list" | type == "NULL")
    if (length(has_attrs)) {
      bad[has_attrs] <- bad[has_attrs] | !vapply(attrs[has_attrs], function(a) {
        identical(names(a), "names")
      }, NA, USE.NAMES = FALSE)
      nms <- unlist(lapply(values[has_attrs], names), use.names = FALSE)
      if (!is_text(nms)) {
        bad[has_attrs] <- bad[has_attrs] | !vapply(values[has_attrs], function(v) {
          is_text(names(v))
        }, NA, USE.NAMES = FALSE)
      }
    }
    chars <- which(type == "character" & !bad)
    if (length(chars) && !is_text(unlist(values[chars], use.names = FALSE))) {
      bad[chars] <- !vapply(values[chars], is_text, NA, USE.NAMES = FALSE)
    }
    lists <- type == "list" & !bad
    if (any(lists) && depth > params_max_depth) bad <- bad | lists
    ok[unique(owner[bad])] <- FALSE
    keep <- which(lists & ok[owner])
    if (!length(keep)) break
    len <- lengths(values[keep])
    owner <- rep.int(owner[keep], len)
    values <- if (sum(len)) {
      unlist(values[keep], recursive = FALSE, use.names = FALSE)
    } else list()
    depth <- depth + 1L
  }
  ok
}
