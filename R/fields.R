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

# Lists in a step's parameters nest no deeper than this.
params_max_depth <- 64L

# The atomic types a parameter may have.
params_atomic_types <- c("logical", "integer", "double", "character")

# The 18 standard names, in the order the library lays them out.
folvex_field_names <- function() record_fields$name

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

# Whether each of `values` has no attributes at all.
no_attributes <- function(values) !lengths(lapply(values, attributes))

# Whether each of `values` is a plain named list: no class, and names its
# only attribute.
named_lists <- function(values) {
  ok <- vapply(values, is.list, NA, USE.NAMES = FALSE)
  ok[ok] <- !vapply(values[ok], is.object, NA, USE.NAMES = FALSE)
  ok[ok] <- lengths(lapply(values[ok], attributes)) == 1L &
    !vapply(lapply(values[ok], names), is.null, NA, USE.NAMES = FALSE)
  ok
}

# The owner (position in `lists`) of each name among the names of `lists`
# that is one of `wanted`.
name_owners <- function(lists, wanted) {
  keys <- lapply(lists, names)
  owner <- rep.int(seq_along(lists), lengths(keys))
  owner[unlist(keys, use.names = FALSE) %in% wanted]
}

attribute_list <- function(v, a = names(attributes(v))) {
  sprintf("the attribute%s %s", if (length(a) > 1L) "s" else "",
          paste0("`", a, "`", collapse = ", "))
}

# The checkers, one per kind ---------------------------------------------------
#
# Each takes many values at once and gives what is wrong with each (NA where
# nothing is), so that a scan of many records or entries pays a few
# vectorised passes, and a single value's error says the same as the scan.

# Strings: a single string each where `single` (recycled) says so, else a
# character vector; without attributes, in valid UTF-8 text, and not NA
# when `na` is FALSE (for single strings).
strings_problems <- function(values, single = TRUE, na = TRUE) {
  n <- length(values)
  single <- rep_len(single, n)
  out <- rep(NA_character_, n)
  shaped <- vapply(values, is.character, NA, USE.NAMES = FALSE) &
    (!single | lengths(values) == 1L)
  plain <- shaped & no_attributes(values)
  what <- c("a character vector", "a single string")[single + 1L]
  bad <- which(!shaped)
  out[bad] <- sprintf("must be %s, not %s", what[bad],
                      vapply(values[bad], describe_value, "", USE.NAMES = FALSE))
  dressed <- which(shaped & !plain)
  out[dressed] <- sprintf("must be %s without attributes, not one with %s",
                          what[dressed], vapply(values[dressed], attribute_list, ""))
  at <- which(plain)
  if (length(at) && !is_text(unlist(values[at], use.names = FALSE))) {
    text <- vapply(values[at], is_text, NA, USE.NAMES = FALSE)
    out[at[!text]] <- "holds a string that is not valid UTF-8"
  }
  if (!na) {
    at <- which(is.na(out) & single)
    out[at[is.na(unlist(values[at], use.names = FALSE))]] <- "is NA"
  }
  out
}

# The count rule: whether each of the numbers `v` is NA or a whole number
# from 0 to 2147483647, the largest integer R has.
count_rule <- function(v) {
  is.na(v) | (v >= 0 & v <= .Machine$integer.max & v == trunc(v))
}

# Whether each of `values` is one count, an integer without attributes, as
# build_log_entry() stores it.
counts_ok <- function(values) {
  ok <- vapply(values, is.integer, NA, USE.NAMES = FALSE) &
    lengths(values) == 1L & no_attributes(values)
  ok[ok] <- count_rule(as.double(unlist(values[ok], use.names = FALSE)))
  ok
}

counts_problems <- function(values) {
  out <- rep(NA_character_, length(values))
  bad <- which(!counts_ok(values))
  out[bad] <- vapply(values[bad], function(v) {
    if (is.integer(v) && length(v) == 1L && is.null(attributes(v))) {
      sprintf("is negative (%d)", v)
    } else sprintf(paste0("must be a single integer (a count or NA, as ",
                          "build_log_entry() stores it), not %s"), describe_value(v))
  }, "")
  out
}

# The values of a field of kind `kind` as a column, a value that is not of
# the kind read as missing: one string each ("string", "time"; NA), a
# character vector each ("ids", "locations"; as plain vectors, character()
# when not one) or a count of any number type ("count"; NA).
read_field <- function(values, kind) {
  n <- length(values)
  switch(kind,
    string = , time = {
      good <- vapply(values, is.character, NA, USE.NAMES = FALSE) &
        lengths(values) == 1L
      out <- rep(NA_character_, n)
      out[good] <- unlist(values[good], use.names = FALSE)
      out
    },
    ids = , locations = {
      good <- vapply(values, is.character, NA, USE.NAMES = FALSE)
      dressed <- which(good)[!no_attributes(values[good])]
      values[dressed] <- lapply(values[dressed], as.character)
      values[!good] <- list(character())
      values
    },
    count = {
      good <- lengths(values) == 1L & vapply(values, is.numeric, NA) &
        !vapply(values, is.object, NA)
      v <- as.double(unlist(values[good], use.names = FALSE))
      fine <- !is.na(v) & count_rule(v)
      out <- rep(NA_integer_, n)
      out[which(good)[fine]] <- as.integer(v[fine])
      out
    })
}

# Records -----------------------------------------------------------------

# The kind of each of the fields `keys`: the standard ones by their table,
# the merge fields by theirs, any other a character vector.
record_kinds <- function(keys) {
  kind <- c(record_fields$kind, record_merge_fields$kind)[
    match(keys, c(record_fields$name, record_merge_fields$name))]
  replace(kind, is.na(kind), "locations")
}

# Whether each of `records` has the shape every part of the package relies
# on: a plain named list with every standard field, each name once, and
# every field a character vector without attributes in valid text (a single
# string for the string fields). record_problems() says what is wrong with
# one that has not.
records_shape_ok <- function(records) {
  ok <- named_lists(records)
  at <- which(ok)
  if (!length(at)) return(ok)
  r <- records[at]
  keys <- lapply(r, names)
  owner <- rep.int(seq_along(r), lengths(r))
  flat_keys <- unlist(keys, use.names = FALSE)
  standard <- match(flat_keys, record_fields$name)
  good <- tabulate(owner[!is.na(standard)], length(r)) == nrow(record_fields) &
    !vapply(keys, anyDuplicated, 0L, USE.NAMES = FALSE)
  values <- unlist(r, recursive = FALSE, use.names = FALSE)
  single <- record_kinds(flat_keys) %in% c("string", "time")
  wrong <- is.na(flat_keys) | !nzchar(flat_keys) |
    !is.na(strings_problems(values, single))
  good[owner[wrong]] <- FALSE
  if (!is_text(flat_keys)) {
    good <- good & vapply(keys, is_text, NA, USE.NAMES = FALSE)
  }
  ok[at] <- good
  ok
}

record_shape_ok <- function(record) records_shape_ok(list(record))

# Whether cheap tests show each of `records` to have no problem at all
# (FALSE says only that record_problems() must look): of the right shape,
# with an id, no NA id, children that pair up with their locations, not
# merged, and not its own child, parent or ancestor.
records_sound <- function(records) {
  ok <- records_shape_ok(records)
  at <- which(ok)
  r <- records[at]
  field <- function(f) lapply(r, .subset2, f)
  id <- unlist(field("object_id"), use.names = FALSE)
  children <- field("children")
  good <- !is.na(id) & lengths(children) == lengths(field("rds_children"))
  good[name_owners(r, record_merge_fields$name)] <- FALSE
  for (f in c("children", "lineage", "parent_id")) {
    ids <- if (f == "children") children else field(f)
    flat <- unlist(ids, use.names = FALSE)
    owner <- rep.int(seq_along(r), lengths(ids))
    good[owner[which(flat == id[owner])]] <- FALSE
    if (f != "parent_id") good[owner[is.na(flat)]] <- FALSE
  }
  ok[at] <- good
  ok
}

record_surely_sound <- function(record) records_sound(list(record))

# Every problem of a record, as a data frame of `field`, `problem` and
# `shape`: shape problems are those no part of the package accepts (the
# JSON writer refuses them); the others (an NA id) mislead a reader of the
# record but can be stored and written.
record_problems <- function(record) {
  found <- problem_list()
  if (!is.list(record) || is.data.frame(record) || is.object(record)) {
    found$add(NA_character_, sprintf("the record is not a list but %s",
                                     describe_value(record)))
  } else if (is.null(names(record))) {
    found$add(NA_character_, "the record's elements have no names")
  } else {
    record_name_problems(record, found$add)
    record_value_problems(record, found$add)
    pair_problem(record, "children", "rds_children", found$add)
    merge_problems(record, found$add)
    self_problems(record, found$add)
  }
  found$frame()
}

# Attributes, missing, unnamed and repeated fields.
record_name_problems <- function(record, add) {
  keys <- names(record)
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
}

# Every named field by its kind (see record_kinds()).
record_value_problems <- function(record, add) {
  keys <- names(record)
  named <- unique(keys[!is.na(keys) & nzchar(keys)])
  kind <- record_kinds(named)
  values <- lapply(named, function(f) record[[f]])
  shape <- strings_problems(values, kind %in% c("string", "time"))
  na_id <- is.na(shape) & kind == "ids" &
    vapply(values, anyNA, NA, USE.NAMES = FALSE)
  for (i in seq_along(named)) {
    if (!is.na(shape[[i]])) add(named[[i]], shape[[i]])
    if (na_id[[i]]) add(named[[i]], "holds an NA id", shape = FALSE)
    if (named[[i]] == "object_id" && is.na(shape[[i]]) && is.na(values[[i]])) {
      add("object_id", "is NA: the record has no identity", shape = FALSE)
    }
  }
}

# Two fields that pair up element by element, when both are character
# vectors.
pair_problem <- function(record, first, second, add) {
  a <- record[[first]]
  b <- record[[second]]
  if (is.character(a) && is.character(b) && length(a) != length(b)) {
    add(second, sprintf("has %s but `%s` has %d: they must pair up",
                        count_of(length(b), "element"), first, length(a)),
        shape = FALSE)
  }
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
  pair_problem(record, merge[[1L]], merge[[2L]], add)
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

# A collector of problems: add(field, problem, shape) and frame().
problem_list <- function() {
  field <- problem <- character()
  shapes <- logical()
  list(add = function(f, p, shape = TRUE) {
    field <<- c(field, f)
    problem <<- c(problem, p)
    shapes <<- c(shapes, shape)
  }, frame = function() {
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
# once; entry_problems() says what is wrong with one that is not. With
# `params = FALSE` the parameters' values are left out: only that they are
# a list and their reserved member is looked at.
entries_ok <- function(log, params = TRUE) {
  ok <- lengths(log) == length(entry_fields)
  ok[ok] <- named_lists(log[ok])
  # the names in order: each name at its place, for all entries at once
  at <- which(ok)
  keys <- unlist(lapply(log[at], names), use.names = FALSE)
  wrong <- which(is.na(keys) | keys != entry_fields)
  ok[at[unique((wrong - 1L) %/% length(entry_fields) + 1L)]] <- FALSE
  at <- which(ok)
  # the fields of all entries in one list, field by field
  flat <- unlist(log[at], recursive = FALSE, use.names = FALSE)
  n_fields <- length(entry_fields)
  for (k in seq_len(n_fields)) {
    values <- flat[seq.int(k, by = n_fields, length.out = length(at))]
    ok[at] <- ok[at] & is.na(entry_field_problems(values, entry_field_table$kind[[k]],
                                                  params = params))
  }
  ok
}

# What is wrong with each of `values` as an entry's field of kind `kind`
# (NA where nothing is); the parameters' problems name where they are, from
# `paths`.
entry_field_problems <- function(values, kind, paths = "params", params = TRUE) {
  switch(kind,
    string = strings_problems(values, na = FALSE),
    time = strings_problems(values),
    count = counts_problems(values),
    params = {
      out <- rep(NA_character_, length(values))
      listed <- !vapply(values, is.object, NA, USE.NAMES = FALSE)
      listed[listed] <- vapply(values[listed], is.list, NA, USE.NAMES = FALSE)
      out[!listed] <- sprintf("must be a list, not %s",
                              vapply(values[!listed], describe_value, ""))
      paths <- rep_len(paths, length(values))[listed]
      out[listed] <- if (params) params_problems(values[listed], paths) else
        meta_problems(values[listed], paths)
      out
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
  keys <- names(e)
  if (is.null(keys)) keys <- rep("", length(e))
  found <- problem_list()
  entry_name_problems(e, keys, found$add)
  for (k in which(entry_fields %in% keys)) {
    f <- entry_fields[[k]]
    p <- entry_field_problems(list(e[[f]]), entry_field_table$kind[[k]],
                              if (is.null(path)) f else paste0(path, "$", f))
    if (!is.na(p)) found$add(f, p)
  }
  found$frame()[c("field", "problem")]
}

# Missing, other, repeated and misplaced fields, and attributes.
entry_name_problems <- function(e, keys, add) {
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
}

# Parameters -------------------------------------------------------------------

# What is wrong with each of `values` as a step's parameters for JSON (NA
# where nothing is): they may hold only NULL, logical, integer, double and
# character vectors without attributes other than names, and lists of
# these, in valid UTF-8 text, nested at most 64 deep; their reserved member
# (params_meta_name) is as params_meta_fields says. Each answer names where
# the problem is, starting from `paths`: "`params$model` is a function,
# which JSON cannot carry".
params_problems <- function(values, paths = "params") {
  paths <- rep_len(paths, length(values))
  out <- values_problems(values, paths)
  fine <- which(is.na(out))
  out[fine] <- meta_problems(values[fine], paths[fine])
  out
}

params_problem <- function(value, path = "params") {
  p <- params_problems(list(value), path)
  if (!is.na(p)) p
}

params_ok <- function(values) is.na(params_problems(values))

# Refuses parameters that JSON cannot carry, naming `arg` and where in it
# the problem is: for the functions that log a step.
check_params <- function(params, arg = "params") {
  problem <- params_problem(params, arg)
  if (!is.null(problem)) abort("argument", problem, data = list(arg = arg))
  invisible(params)
}

# One value's problem as values_problems() finds it, or NULL. A plain
# vector in valid text, the common case, has none to look for.
value_problem <- function(x, depth, path) {
  if (is.null(x) || (typeof(x) %in% params_atomic_types && is.null(attributes(x)) &&
                     (!is.character(x) || is_text(x)))) {
    return(NULL)
  }
  p <- values_problems(list(x), path, depth)
  if (!is.na(p)) p
}

# What is wrong with each of `values` as parameter values at nesting depth
# `depth`, found a level of nesting at a time for all values at once; of a
# value with several problems, the one that a reading depth first meets.
values_problems <- function(values, paths, depth = 1L) {
  out <- rep(NA_character_, length(values))
  levels <- list()
  level <- list(nodes = values, up = seq_along(values), at = seq_along(values))
  repeat {
    level <- c(level, node_problems(level$nodes, depth + length(levels)))
    levels[[length(levels) + 1L]] <- level
    lists <- which(level$list)
    len <- lengths(level$nodes[lists])
    if (!sum(len)) break
    level <- list(nodes = unlist(level$nodes[lists], recursive = FALSE, use.names = FALSE),
                  up = rep.int(lists, len), at = sequence(len))
  }
  bad <- lapply(levels, function(l) which(!is.na(l$reason)))
  if (!any(lengths(bad))) return(out)
  places <- unlist(lapply(seq_along(levels), function(l) {
    lapply(bad[[l]], node_place, levels, l, paths)
  }), recursive = FALSE)
  owner <- vapply(places, `[[`, 0L, "owner")
  first <- order(owner, vapply(places, `[[`, "", "key"))
  for (p in places[first[!duplicated(owner[first])]]) {
    out[[p$owner]] <- cannot_carry(p$path, p$reason)
  }
  out
}

# Of each of `nodes` (values at nesting depth `depth`), why it cannot be a
# parameter (NA when it can), and whether it is a list whose elements are
# to be looked at.
node_problems <- function(nodes, depth) {
  type <- vapply(nodes, typeof, "", USE.NAMES = FALSE)
  reason <- rep(NA_character_, length(nodes))
  wrong <- !type %in% params_node_types
  attrs <- lapply(nodes, attributes)
  dressed <- which(lengths(attrs) > 0L)
  if (length(dressed)) {
    wrong[dressed] <- wrong[dressed] |
      !vapply(attrs[dressed], function(a) identical(names(a), "names"), NA)
    named <- dressed[!wrong[dressed]]
    if (length(named) && !is_text(unlist(lapply(nodes[named], names), use.names = FALSE))) {
      text <- vapply(nodes[named], function(v) is_text(names(v)), NA)
      reason[named[!text]] <- "a value whose names are not valid UTF-8"
    }
  }
  if (any(wrong)) reason[wrong] <- vapply(nodes[wrong], unencodable_reason, "")
  chars <- which(type == "character" & is.na(reason))
  if (length(chars) && !is_text(unlist(nodes[chars], use.names = FALSE))) {
    text <- vapply(nodes[chars], is_text, NA, USE.NAMES = FALSE)
    reason[chars[!text]] <- "a string that is not valid UTF-8"
  }
  lists <- type == "list" & is.na(reason)
  if (depth > params_max_depth && any(lists)) {
    reason[lists] <- sprintf("a list nested more than %d deep", params_max_depth)
    lists[] <- FALSE
  }
  list(reason = reason, list = lists)
}

params_node_types <- c(params_atomic_types, "list", "NULL")

# Where the problem of node `node` of level `l` is: the value it belongs
# to, its path, and a key that sorts the places in a value depth first.
node_place <- function(node, levels, l, paths) {
  chain <- at <- integer(l)
  chain[[l]] <- node
  for (k in rev(seq_len(l - 1L))) chain[[k]] <- levels[[k + 1L]]$up[[chain[[k + 1L]]]]
  path <- paths[[chain[[1L]]]]
  for (k in seq_len(l)[-1L]) {
    at[[k]] <- levels[[k]]$at[[chain[[k]]]]
    path <- element_path(path, names(levels[[k - 1L]]$nodes[[chain[[k - 1L]]]]), at[[k]])
  }
  list(owner = chain[[1L]], path = path, reason = levels[[l]]$reason[[node]],
       key = paste(sprintf("%010d", at), collapse = ""))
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
    return(sprintf("a value with %s", attribute_list(NULL, extra)))
  }
  describe_value(x)
}

# The reserved member ----------------------------------------------------------

# What is wrong with the reserved member of each of `values` (the params of
# many entries; NA where nothing is, or where there is none).
meta_problems <- function(values, paths = "params") {
  paths <- rep_len(paths, length(values))
  out <- rep(NA_character_, length(values))
  held <- unique(name_owners(values, params_meta_name))
  for (i in held[vapply(values[held], is.list, NA)]) {
    p <- meta_problem(values[[i]][[params_meta_name]],
                      element_path(paths[[i]], params_meta_name))
    if (!is.null(p)) out[[i]] <- p
  }
  out
}

meta_problem <- function(meta, path) {
  keys <- names(meta)
  known <- paste0("`", params_meta_fields$name, "`", collapse = ", ")
  if (!is.list(meta) || (length(meta) && (is.null(keys) || anyDuplicated(keys)))) {
    return(sprintf("`%s` must be a named list of %s, not %s", path, known,
                   describe_value(meta)))
  }
  other <- setdiff(keys, params_meta_fields$name)
  if (length(other)) {
    return(sprintf("`%s` holds %s, which is not one of %s", path,
                   paste0("`", other, "`", collapse = ", "), known))
  }
  for (k in which(params_meta_fields$name %in% keys)) {
    f <- params_meta_fields$name[[k]]
    p <- meta_member_problem(params_meta_fields$kind[[k]], meta[[f]],
                             sprintf("%s$%s", path, f))
    if (!is.null(p)) return(p)
  }
  NULL
}

# What is wrong with one member of the reserved member, of kind `kind`
# (see params_meta_fields), as a sentence starting with `path`; or NULL.
meta_member_problem <- function(kind, v, path) {
  p <- meta_kinds[[kind]](v, path)
  if (is.null(p) || startsWith(p, "`")) p else sprintf("`%s` %s", path, p)
}

# The rule of each kind of member: a problem (said of the member, or a
# whole sentence naming its own place) or NULL.
meta_kinds <- list(
  # NA would be written as a tagged value rather than a plain one
  string = function(v, path) na_problem(strings_problems(list(v)), v),
  count = function(v, path) na_problem(counts_problems(list(v)), v),
  strings = function(v, path) {
    p <- strings_problems(list(v), single = FALSE)
    if (!is.na(p)) return(p)
    if (!length(v) || anyNA(v)) "must hold one string or more, none NA"
  },
  flag = function(v, path) {
    if (!(is.logical(v) && length(v) == 1L && !is.na(v) && is.null(attributes(v)))) {
      sprintf("must be TRUE or FALSE, not %s", describe_value(v))
    }
  },
  values = function(v, path) {
    named_list_problem(v) %||% value_problem(v, 2L, path)
  },
  digests = function(v, path) {
    p <- named_list_problem(v)
    if (!is.null(p)) return(p)
    for (i in seq_along(v)) {
      d <- v[[i]]
      if (!is.list(d) || !identical(names(d), c("description", "xxhash64")) ||
          !identical(names(attributes(d)), "names") ||
          !all(is.na(strings_problems(d, na = FALSE)))) {
        return(sprintf(paste0("`%s$%s` must be list(description = , ",
                              "xxhash64 = ) of two strings, not %s"),
                       path, names(v)[[i]], describe_value(d)))
      }
    }
  },
  rng = function(v, path) {
    ok <- is.list(v) && !is.object(v) && length(v) == 2L &&
      identical(names(attributes(v)), "names") &&
      identical(names(v)[[1L]], "kind") && names(v)[[2L]] %in% c("seed", "lcg_seed")
    if (ok) {
      state <- v[[2L]]
      ok <- is.na(strings_problems(v[1L], single = FALSE)) && length(v[[1L]]) == 3L &&
        !anyNA(v[[1L]]) && is.integer(state) && is.null(attributes(state)) &&
        length(state) && !anyNA(state) && (names(v)[[2L]] == "seed" || length(state) == 1L)
    }
    if (!ok) {
      sprintf(paste0("must be list(kind = <3 strings>, seed = <integers>) or ",
                     "list(kind = , lcg_seed = <one integer>), not %s"),
              describe_value(v))
    }
  })

# A single value's problem from its checker, or "is NA".
na_problem <- function(p, v) if (!is.na(p)) p else if (is.na(v)) "is NA"

named_list_problem <- function(v) {
  keys <- names(v)
  if (!is.list(v) || is.object(v) || !length(v) || is.null(keys) ||
      !all(nzchar(keys)) || anyNA(keys) || anyDuplicated(keys) ||
      !identical(names(attributes(v)), "names")) {
    sprintf("must be a list named by variables, not %s", describe_value(v))
  }
}
