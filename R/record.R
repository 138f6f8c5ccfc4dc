#' Build a folvex record
#'
#' Makes the identity and provenance record of one dataset object: a named
#' list of 18 standard fields, in this order, `object_id`, `rds_self`,
#' `created`, `animal_id`, `species`, `sex`, `age`, `condition`, `tissue`,
#' `project`, `researcher`, `date`, `notes`, `parent_id`, `rds_parent`,
#' `lineage`, `children`, `rds_children`, followed by any extra fields.
#' `created` is the time at which the record is built, as
#' `as.character(Sys.time())` gives it.
#'
#' Each string field holds the string passed for it, with its encoding and
#' `NA` kept as they are. The three lineage fields hold the vectors passed.
#'
#' Values whose meaning is plain are accepted where a string is wanted: a
#' logical `NA` is a missing string, a factor of length one stands for its
#' label, and `date` also takes a `Date` (written `YYYY-MM-DD`) or a
#' date-time (`POSIXct` or `POSIXlt`, written in ISO 8601 with its offset
#' from UTC, such as `2026-12-21T10:15:00+01:00`). Any other value is an
#' error of class `Rcpp::not_compatible` whose message names the argument
#' and says what it got.
#'
#' Extra fields come from `extra_keys` and `extra_values`, taken pairwise.
#' A pair with an empty key or value is skipped, and `NA` counts as the text
#' `"NA"`. A key equal to a name already in the record (a standard name
#' included) replaces that field's value with the extra value; any other key
#' appends a field. Keys are matched as R compares strings: case matters,
#' and the same text in two encodings (UTF-8 and latin1, say) is one key,
#' whose field keeps the name its first occurrence gave it. The keys
#' `parent_ids` and `rds_parents` are refused: they hold a merged record's
#' parents, which [merge_folvex()] sets (see [folvex_parents()]). A key
#' without a value (when `extra_values` is shorter) gives a warning and is
#' skipped.
#'
#' @param object_id Identifier of the dataset object: a single string.
#' @param rds_self Where the object's RDS file is stored: a single string.
#' @param animal_id,species,sex,age,condition,tissue Animal and sample
#'   metadata: single strings, `NA` when not known.
#' @param project,researcher Project and researcher: single strings.
#' @param date A date of the caller's choosing, distinct from the creation
#'   time: a single string, a `Date` or a date-time.
#' @param notes Free-text notes: a single string.
#' @param parent_id,rds_parent Identifier and RDS location of the object this
#'   one was derived from: single strings.
#' @param lineage The object's lineage: the id of every ancestor, oldest
#'   first (a root object has none), as [derive_folvex()] makes it: a
#'   character vector.
#' @param children,rds_children Identifiers and RDS locations of the objects
#'   derived from this one: character vectors.
#' @param extra_keys,extra_values Names and values of extra fields: character
#'   vectors, element `i` of `extra_values` belonging to element `i` of
#'   `extra_keys`.
#'
#' @return The record, a named list with no other attributes.
#' @seealso [validate_folvex()]
#' @export
#' @examples
#' rec <- build_folvex("pbmc_d3", "pbmc_d3.rds",
#'   animal_id = "M12", species = "mouse", tissue = "spleen",
#'   lineage = c("raw", "qc"),
#'   extra_keys = c("batch", "lane"), extra_values = c("B1", "L2"))
#' names(rec)
#' rec$species
#' rec$batch
#' validate_folvex(rec)
build_folvex <- function(object_id, rds_self = NA_character_,
                         animal_id = NA_character_, species = NA_character_,
                         sex = NA_character_, age = NA_character_,
                         condition = NA_character_, tissue = NA_character_,
                         project = NA_character_, researcher = NA_character_,
                         date = NA_character_, notes = NA_character_,
                         parent_id = NA_character_, rds_parent = NA_character_,
                         lineage = character(), children = character(),
                         rds_children = character(), extra_keys = character(),
                         extra_values = character()) {
  # The common call passes only strings and character vectors: primitive
  # tests let it through to the routine untouched. Anything else is
  # converted where its meaning is plain, or refused by name.
  strings <- list(object_id, rds_self, animal_id, species, sex, age, condition,
                  tissue, project, researcher, date, notes, parent_id, rds_parent)
  vectors <- list(lineage, children, rds_children, extra_keys, extra_values)
  if (!(all(vapply(strings, is.character, NA)) && all(lengths(strings) == 1L) &&
        all(vapply(vectors, is.character, NA)))) {
    convert_record_arguments(environment())
  }
  if (length(extra_keys) && any(extra_keys %in% record_merge_fields$name)) {
    refuse_merge_keys(extra_keys)
  }
  .Call(`_Tolvane_build_folvex`, object_id, rds_self, animal_id, species,
        sex, age, condition, tissue, project, researcher, date, notes,
        parent_id, rds_parent, lineage, children, rds_children, extra_keys,
        extra_values)
}

#' Check that a list carries every field of a folvex record
#'
#' Answers whether each of the 18 standard field names of a folvex record
#' (see [build_folvex()]) occurs among the names of `record`. Only the names
#' are examined, byte for byte: their order, repeated or extra names, and the
#' values do not matter.
#'
#' @param record A list. Anything else is turned into one by `as.list()`
#'   first; `NULL` becomes an empty list.
#'
#' @return `TRUE` or `FALSE`, never `NA`.
#' @export
#' @examples
#' rec <- build_folvex("pbmc_d3", "pbmc_d3.rds")
#' validate_folvex(rec)
#' validate_folvex(rec[-1])
#' validate_folvex(list())
validate_folvex <- function(record) {
  .Call(`_Tolvane_validate_folvex`, record)
}

# Why a value is not a record, for an error message.
describe_non_record <- function(x) {
  if (!is.list(x) || is.data.frame(x)) return(sprintf("it is %s", describe_value(x)))
  missing <- missing_folvex_fields(x)
  sprintf("it lacks %s", paste0("`", missing, "`", collapse = ", "))
}

#' The standard folvex fields that a list lacks
#'
#' For a list that [validate_folvex()] rejects, tells which of the 18
#' standard field names are not among its names.
#'
#' @param record A list.
#'
#' @return A character vector of the missing names, in record order; empty
#'   when `record` passes [validate_folvex()].
#' @export
#' @examples
#' rec <- build_folvex("spleen_m12")
#' missing_folvex_fields(rec)
#' missing_folvex_fields(rec[c("object_id", "species")])
missing_folvex_fields <- function(record) {
  fields <- folvex_field_names()
  fields[!fields %in% names(as.list(record))]
}

# Rewrites, in the frame `env` of a build_folvex() call, every argument that
# is not already of its kind into one that is, or fails naming the first
# that cannot be. The frame is left alone on failure, so nothing is built.
# The string fields are all but `created`, which the library sets.
convert_record_arguments <- function(env) {
  strings <- intersect(record_fields_of(c("string", "time")), names(formals(build_folvex)))
  vectors <- c(record_fields_of(c("ids", "locations")), "extra_keys", "extra_values")
  args <- mget(c(strings, vectors), envir = env)
  for (arg in strings) args[[arg]] <- record_string(args[[arg]], arg)
  for (arg in vectors) {
    value <- args[[arg]]
    # an atomic vector or a symbol converts as as.character() gives it
    if (is.null(value) || !(is.atomic(value) || is.symbol(value))) {
      stop_arg(arg, "a character vector", value, record_arg_error)
    }
  }
  list2env(args, envir = env)
  invisible()
}

record_arg_error <- c("Rcpp::not_compatible", "C++Error")

# The merge fields are a merged record's parents, which only merge_folvex()
# sets: as free extra fields they would hide the record's real parent.
refuse_merge_keys <- function(extra_keys) {
  taken <- unique(extra_keys[extra_keys %in% record_merge_fields$name])
  abort("argument", sprintf(paste0(
    "`extra_keys` cannot hold %s: %s a merged record's parents, which ",
    "merge_folvex() sets"),
    paste0(encodeString(taken, quote = "\""), collapse = " and "),
    if (length(taken) > 1L) "they are" else "it is"),
    data = list(arg = "extra_keys"))
}

# One string field's value as a single string.
record_string <- function(x, arg) {
  dated <- arg == "date"
  if (is.character(x) && length(x) == 1L) return(x)
  if (length(x) == 1L) {
    if (is.logical(x) && is.na(x) && !is.object(x)) return(NA_character_)
    if (is.factor(x)) return(as.character(x))
    if (dated && inherits(x, "Date")) {
      return(if (is.na(x)) NA_character_ else format(x, "%Y-%m-%d"))
    }
    if (dated && inherits(x, "POSIXt")) return(iso8601_time(x))
  }
  what <- if (dated) "a single string, a Date or a date-time" else "a single string"
  stop_arg(arg, what, x, record_arg_error)
}

# A date-time as ISO 8601 text with its offset from UTC, in the time zone
# it carries: "2026-12-21T10:15:00+01:00".
iso8601_time <- function(x) {
  text <- format(x, "%Y-%m-%dT%H:%M:%S%z")
  if (is.na(text)) return(NA_character_)
  sub("([+-][0-9]{2})([0-9]{2})$", "\\1:\\2", text)
}
