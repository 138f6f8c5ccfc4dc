#' Provenance as a JSON document
#'
#' `provenance_to_json()` writes a folvex record and its processing log as
#' one JSON text, which tools outside R (Python and AnnData among them) can
#' keep and read; `provenance_from_json()` reads such a text back into the
#' exact record and log it was written from.
#'
#' @section The document:
#' A JSON object with four members:
#'
#' * `"format"`: the text `"tolvane-provenance"`;
#' * `"version"`: the integer `1`;
#' * `"record"`: an object of field name to value, in the record's own order
#'   (the 18 standard fields, then the extra fields). The 15 single-string
#'   fields (`object_id` ... `rds_parent`) are a string, or `null` for `NA`.
#'   `lineage`, `children` and `rds_children` are always arrays of strings
#'   (`null` for `NA`), empty ones included. An extra field is a string (or
#'   `null`) when it holds one string and an array otherwise: in R a
#'   one-element vector and a single string are the same thing, so an extra
#'   field written from `"x"` or `c("x")` reads back as `"x"`, and
#'   `parent_ids = c("a", "b")` as that vector.
#' * `"log"`: an array with one object per entry, with the members `"step"`
#'   and `"time"` (string or `null`), `"n_cells"` and `"n_genes"` (integer
#'   or `null`) and `"params"`.
#'
#' @section Parameters:
#' A step's parameters are written so that the plain JSON a Python user
#' expects comes out wherever that is exact, and a tagged object wherever it
#' is not:
#'
#' * `NULL` is `null` (also as an element of a list, where it stays).
#' * A vector of one element, not `NA` (nor `NaN` or infinite) and without
#'   names, is a JSON scalar: a string, `true`/`false`, an integer such as
#'   `10` for an R integer, and a number with a decimal point or an exponent
#'   such as `10.0` or `1e+20` for an R double. Python's `json` module gives
#'   `int` for the first and `float` for the second, which keeps R's integer
#'   apart from R's double.
#' * A longer vector without names, not all `NA` and (for a double) without
#'   `NaN` or infinite values, is an array of such scalars, with `null` for
#'   `NA`: `c(1L, NA)` is `[1, null]`.
#' * A list with names that are all present, non-empty, distinct and not
#'   `"$type"` is an object.
#' * Everything else is an object with the member `"$type"` (`"logical"`,
#'   `"integer"`, `"double"`, `"character"` or `"list"`), the member
#'   `"values"` (an array: `null` for `NA`, and for a double `"NaN"`,
#'   `"Inf"` and `"-Inf"`; a list's elements in the same encoding) and, when
#'   the value has names, the member `"names"` (an array of strings, `null`
#'   for an `NA` name). So `character()` is
#'   `{"$type": "character", "values": []}`, `c(a = 1L)` is
#'   `{"$type": "integer", "values": [1], "names": ["a"]}` and `list(1, 2)` is
#'   `{"$type": "list", "values": [1.0, 2.0]}`.
#'
#' Doubles are written with as many significant digits (15, else 17) as it
#' takes to read back the same number. Strings are written as UTF-8: a
#' string marked as latin1 comes back as the same characters marked as UTF-8,
#' which `identical()` treats as the same string.
#'
#' A value that JSON cannot carry is an error naming where it is, such as
#' `log[[3]]$params$model`: a function, an environment, a formula or other
#' object with a class (a factor and a `Date` included: convert them with
#' `as.character()` first), an S4 object, a vector with attributes other
#' than names (a matrix's dimensions among them: store `as.vector(m)` and
#' `dim(m)`), a complex or raw vector, a string that is not valid UTF-8, and
#' lists nested more than 64 deep.
#'
#' @section Reading:
#' `provenance_from_json()` checks the whole document before it builds
#' anything, and a text that is not a document of this format is an error
#' that says where it departs from it: text that is not JSON or not UTF-8,
#' another format name, a newer version, a record without all the standard
#' fields, members of the wrong JSON type, repeated member names, nesting
#' deeper than 64 lists in the parameters, or text longer than `max_bytes`.
#' Besides what `provenance_to_json()` writes, it accepts the plain forms a
#' hand-written document may use: an array of integers and decimal numbers
#' is a double vector, and the entry members may come in any order. A number
#' beyond the range of doubles (such as `1e400`) reads as `Inf` or `-Inf`,
#' as Python's `json` module reads it.
#'
#' @param record A folvex record, or an object holding one (a
#'   SingleCellExperiment or other SummarizedExperiment, or a Seurat object),
#'   whose record and processing log are written (see [folvex()]).
#' @param log The processing log: a list of entries as [build_log_entry()]
#'   makes them. Not given when `record` is an object holding one.
#' @param pretty Whether to indent the text for people to read: `TRUE` or
#'   `FALSE`.
#' @param json The text of a document: a single string.
#' @param max_bytes The longest text read, in bytes; longer text is refused
#'   before it is parsed, since the parsed form takes several times the
#'   text's size in memory.
#'
#' @return `provenance_to_json()` a single string, UTF-8 encoded;
#'   `provenance_from_json()` a list with the elements `record` and `log`.
#' @seealso [write_catalog_json()] for a catalog of datasets as JSON Lines;
#'   the JSON Schema of the document is in
#'   `system.file("schema", "tolvane-provenance.schema.json", package = "Tolvane")`.
#' @export
#' @examples
#' rec <- build_folvex("pbmc_d3", "pbmc_d3.rds", species = "human",
#'   lineage = "pbmc_raw", extra_keys = "batch", extra_values = "B1")
#' log <- list(build_log_entry("filter", 2700, 13714,
#'   list(min_features = 200L, max_mt = 5, method = "quantile")))
#' log <- append_log_entry(log, build_log_entry("pca", 2700, 2000,
#'   list(dims = 1:10, features = character(), seed = NA)))
#' json <- provenance_to_json(rec, log)
#' cat(provenance_to_json(rec, log, pretty = TRUE))
#' back <- provenance_from_json(json)
#' identical(back, list(record = rec, log = log))
provenance_to_json <- function(record, log = list(), pretty = FALSE) {
  check_flag(pretty, "pretty")
  if (!is.list(record) || is.object(record)) {
    if (!missing(log)) {
      stop(sprintf(paste0(
        "`log` must not be given when `record` is a container (%s): ",
        "its own processing log is written"), describe_value(record)),
        call. = FALSE)
    }
    held <- held_provenance(record)
    record <- held$record
    log <- held$log
  }
  check_folvex(record, "record")
  text <- paste0("{\"format\":\"", json_format_name, "\",\"version\":",
                 json_format_version, ",\"record\":", record_to_json(record),
                 ",\"log\":", log_to_json(log), "}")
  if (pretty) {
    text <- as.character(jsonlite::prettify(text, indent = 2L))
    # prettify() spreads an empty array or object over three lines. A raw
    # line break is never inside a string, so these are structure.
    text <- gsub("\\[\n\\s*\n\\s*\\]", "[]", text, perl = TRUE)
    text <- gsub("\\{\n\\s*\n\\s*\\}", "{}", text, perl = TRUE)
    text <- sub("\n$", "", text)
  }
  enc2utf8(text)
}

#' @rdname provenance_to_json
#' @export
provenance_from_json <- function(json, max_bytes = 256 * 1024^2) {
  if (!is.character(json) || length(json) != 1L || is.na(json)) {
    stop_arg("json", "a single string of JSON text", json)
  }
  if (!is.numeric(max_bytes) || length(max_bytes) != 1L || is.na(max_bytes) ||
      max_bytes < 0) {
    stop_arg("max_bytes", "a single non-negative number", max_bytes)
  }
  if (Encoding(json) == "bytes") {
    not_document("the text is marked as bytes, not as text in an encoding")
  }
  size <- nchar(json, type = "bytes")
  if (size > max_bytes) {
    not_document(sprintf("the text is %.0f bytes long, more than `max_bytes` (%.0f)",
                         size, max_bytes))
  }
  json <- as_utf8(json)
  if (is.null(json)) not_document("the text is not valid UTF-8")
  check_json_text(json)
  doc <- tryCatch(jsonlite::parse_json(json, simplifyVector = FALSE),
                  error = function(e) {
                    msg <- conditionMessage(e)
                    if (grepl("protect", msg, fixed = TRUE)) {
                      not_document("its arrays and objects nest too deeply to be read")
                    }
                    not_document(paste("it is not valid JSON:", first_line(msg)))
                  })
  decode_document(doc)
}

json_format_name <- "tolvane-provenance"

json_format_version <- 1L

json_entry_names <- c("step", "time", "n_cells", "n_genes", "params")

json_atomic_types <- c("logical", "integer", "double", "character")

# Lists in a step's parameters nest no deeper than this.
json_max_depth <- 64L

# The record and log of a container, for provenance_to_json().
held_provenance <- function(x) {
  record <- tryCatch(folvex(x), error = function(e) {
    stop(sprintf(paste0(
      "`record` must be a folvex record or an object holding one, not %s ",
      "(%s)"), describe_value(x), conditionMessage(e)), call. = FALSE)
  })
  if (is.null(record)) {
    stop(sprintf("`record` is %s that holds no folvex record",
                 describe_value(x)), call. = FALSE)
  }
  list(record = record, log = processing_log(x))
}

# Writing -------------------------------------------------------------------

# Strings as JSON string literals. `x` is valid UTF-8, without NA.
json_quote <- function(x) {
  if (!length(x)) return(character())
  x <- gsub("\\", "\\\\", x, fixed = TRUE)
  x <- gsub("\"", "\\\"", x, fixed = TRUE)
  ctl <- grepl("[\001-\037]", x, perl = TRUE)
  if (any(ctl)) {
    y <- x[ctl]
    for (code in 1:31) {
      ch <- intToUtf8(code)
      esc <- switch(as.character(code), "8" = "\\b", "9" = "\\t",
                    "10" = "\\n", "12" = "\\f", "13" = "\\r",
                    sprintf("\\u%04x", code))
      y <- gsub(ch, esc, y, fixed = TRUE)
    }
    x[ctl] <- y
  }
  paste0("\"", x, "\"")
}

# `x` in UTF-8, or NULL when some element is marked as bytes or is not
# valid text.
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

# Strings or NA as JSON values: string literals and null.
json_strings <- function(x) {
  out <- rep("null", length(x))
  ok <- !is.na(x)
  out[ok] <- json_quote(x[ok])
  out
}

json_array <- function(values) paste0("[", paste(values, collapse = ","), "]")

# Finite doubles as JSON numbers that read back as the same doubles and that
# a reader can tell from integers: 15 significant digits when they suffice,
# 17 otherwise, and a decimal point when there is neither one nor an
# exponent.
json_doubles <- function(x) {
  s <- sprintf("%.15g", x)
  redo <- as.numeric(s) != x
  if (any(redo)) s[redo] <- sprintf("%.17g", x[redo])
  whole <- !grepl("[.e]", s)
  s[whole] <- paste0(s[whole], ".0")
  s
}

record_to_json <- function(record) {
  fields <- names(record)
  extra_attrs <- setdiff(names(attributes(record)), "names")
  if (length(extra_attrs)) {
    stop(sprintf("`record` must carry no attributes besides names; it has %s",
                 paste0("`", extra_attrs, "`", collapse = ", ")), call. = FALSE)
  }
  if (anyNA(fields) || !all(nzchar(fields))) {
    stop("`record` has a field without a name", call. = FALSE)
  }
  dup <- anyDuplicated(fields)
  if (dup) {
    stop(sprintf("`record` has more than one field named \"%s\"", fields[[dup]]),
         call. = FALSE)
  }
  keys <- as_utf8(fields)
  if (is.null(keys)) stop("`record` has a field name that is not valid UTF-8",
                          call. = FALSE)
  standard <- folvex_field_names()
  single <- standard[1:15]
  vectors <- standard[16:18]
  values <- character(length(record))
  for (i in seq_along(record)) {
    v <- record[[i]]
    field <- sprintf("record$%s", fields[[i]])
    if (!is.character(v) || !is.null(attributes(v))) {
      stop_arg(field, "a character vector without attributes", v)
    }
    if (fields[[i]] %in% single && length(v) != 1L) {
      stop_arg(field, "a single string", v)
    }
    u <- as_utf8(v)
    if (is.null(u)) {
      stop(sprintf("`%s` holds a string that is not valid UTF-8", field),
           call. = FALSE)
    }
    values[[i]] <- if (fields[[i]] %in% vectors || length(u) != 1L) {
      json_array(json_strings(u))
    } else {
      json_strings(u)
    }
  }
  paste0("{", paste0(json_quote(keys), ":", values, collapse = ","), "}")
}

log_to_json <- function(log) {
  if (is.null(log)) log <- list()
  if (!is.list(log) || is.object(log)) {
    stop_arg("log", "a processing log (a list of entries)", log)
  }
  n <- length(log)
  if (n == 0L) return("[]")
  is_entry <- vapply(log, is.list, NA) & lengths(log) == 5L
  if (!all(is_entry) ||
      !identical(unlist(lapply(log, names)), rep(json_entry_names, n))) {
    i <- which(!vapply(log, function(e) {
      is.list(e) && identical(names(e), json_entry_names)
    }, NA))[[1L]]
    stop(sprintf(paste0(
      "`log[[%d]]` must be a log entry (a list of step, time, n_cells, ",
      "n_genes and params), not %s"), i, describe_entry(log[[i]])),
      call. = FALSE)
  }
  step <- log_field(log, 1L, "character", "a single string")
  time <- log_field(log, 2L, "character", "a single string")
  n_cells <- log_field(log, 3L, "integer", "a single integer")
  n_genes <- log_field(log, 4L, "integer", "a single integer")
  counts <- function(x) ifelse(is.na(x), "null", as.character(x))
  params <- lapply(log, .subset2, 5L)
  params_json <- tryCatch(
    vapply(params, encode_value, "", 1L, NULL, USE.NAMES = FALSE),
    tolvane_json_retry = function(e) {
      for (i in seq_len(n)) {
        encode_value(params[[i]], 1L, sprintf("log[[%d]]$params", i))
      }
      stop("internal error: a parameter failed to encode only once")
    })
  entries <- paste0("{\"step\":", json_strings(step), ",\"time\":",
                    json_strings(time), ",\"n_cells\":", counts(n_cells),
                    ",\"n_genes\":", counts(n_genes), ",\"params\":",
                    params_json, "}")
  json_array(entries)
}

describe_entry <- function(e) {
  if (is.list(e) && !is.object(e)) {
    nm <- names(e)
    if (is.null(nm)) return("a list without names")
    return(sprintf("a list of %s", paste0("`", nm, "`", collapse = ", ")))
  }
  describe_value(e)
}

# Field `k` of every entry, as one vector of `type`, each entry's value being
# a single element without attributes.
log_field <- function(log, k, type, what) {
  values <- lapply(log, .subset2, k)
  ok <- vapply(values, typeof, "") == type & lengths(values) == 1L &
    vapply(values, function(v) is.null(attributes(v)), NA)
  if (!all(ok)) {
    i <- which(!ok)[[1L]]
    stop_arg(sprintf("log[[%d]]$%s", i, json_entry_names[[k]]), what,
             values[[i]])
  }
  out <- unlist(values, use.names = FALSE)
  if (type == "character") {
    u <- as_utf8(out)
    if (is.null(u)) {
      i <- which(vapply(out, function(x) is.null(as_utf8(x)), NA))[[1L]]
      stop(sprintf("`log[[%d]]$%s` is not valid UTF-8 text", i,
                   json_entry_names[[k]]), call. = FALSE)
    }
    out <- u
  }
  out
}

# A parameter value as JSON. `path` is NULL on the first, fast pass, which
# on a value it cannot write signals tolvane_json_retry; the caller then
# walks again with the paths, to name the value in the error.
encode_value <- function(x, depth, path) {
  if (is.null(x)) return("null")
  attrs <- attributes(x)
  type <- typeof(x)
  if ((!is.null(attrs) && !identical(names(attrs), "names")) ||
      !(type %in% json_atomic_types || type == "list")) {
    cannot_encode(path, unencodable_reason(x))
  }
  nms <- names(x)
  if (!is.null(nms)) {
    nms <- as_utf8(nms)
    if (is.null(nms)) cannot_encode(path, "a value whose names are not valid UTF-8")
  }
  if (type == "list") return(encode_list(x, nms, depth, path))
  n <- length(x)
  na <- is.na(x)
  if (type == "character") {
    x <- as_utf8(x)
    if (is.null(x)) cannot_encode(path, "a string that is not valid UTF-8")
    values <- json_strings(x)
    plain <- TRUE
  } else if (type == "double") {
    values <- rep("null", n)
    finite <- is.finite(x)
    values[finite] <- json_doubles(x[finite])
    nan <- is.nan(x)
    values[nan] <- "\"NaN\""
    inf <- is.infinite(x)
    values[inf & x > 0] <- "\"Inf\""
    values[inf & x < 0] <- "\"-Inf\""
    plain <- all(finite | (na & !nan))
  } else if (type == "integer") {
    values <- ifelse(na, "null", as.character(x))
    plain <- TRUE
  } else {
    values <- ifelse(na, "null", ifelse(x, "true", "false"))
    plain <- TRUE
  }
  if (plain && is.null(nms) && n >= 1L && !all(na)) {
    return(if (n == 1L) values else json_array(values))
  }
  tagged_json(type, values, nms)
}

tagged_json <- function(type, values, nms) {
  paste0("{\"$type\":\"", type, "\",\"values\":", json_array(values),
         if (!is.null(nms)) paste0(",\"names\":", json_array(json_strings(nms))),
         "}")
}

encode_list <- function(x, nms, depth, path) {
  if (depth > json_max_depth) {
    cannot_encode(path, sprintf("a list nested more than %d deep", json_max_depth))
  }
  values <- if (is.null(path)) {
    vapply(x, encode_value, "", depth + 1L, NULL, USE.NAMES = FALSE)
  } else {
    vapply(seq_along(x), function(i) {
      encode_value(x[[i]], depth + 1L, element_path(path, names(x), i))
    }, "")
  }
  if (!is.null(nms) && plain_names(nms)) {
    if (!length(nms)) return("{}")
    return(paste0("{", paste0(json_quote(nms), ":", values, collapse = ","), "}"))
  }
  tagged_json("list", values, nms)
}

# Names that can be the keys of a plain JSON object.
plain_names <- function(nms) {
  !anyNA(nms) && all(nzchar(nms)) && !anyDuplicated(nms) && !("$type" %in% nms)
}

element_path <- function(path, nms, i) {
  nm <- if (is.null(nms)) "" else nms[[i]]
  if (is.na(nm) || !nzchar(nm)) return(sprintf("%s[[%d]]", path, i))
  if (make.names(nm) == nm) return(sprintf("%s$%s", path, nm))
  sprintf("%s[[%s]]", path, encodeString(nm, quote = "\""))
}

cannot_encode <- function(path, reason) {
  if (is.null(path)) {
    stop(structure(class = c("tolvane_json_retry", "error", "condition"),
                   list(message = "retry with paths", call = NULL)))
  }
  stop(sprintf("`%s` is %s, which JSON cannot carry", path, reason),
       call. = FALSE)
}

# What a value that encode_value() refuses is.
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

# Reading -------------------------------------------------------------------

not_document <- function(why) {
  stop(sprintf("`json` is not a Tolvane provenance document: %s", why),
       call. = FALSE)
}

first_line <- function(x) sub("\n.*", "", x)

# Checks of the raw text that the parser would not make: escapes that name
# a character an R string cannot hold (NUL) or no character at all (a lone
# surrogate), which the parser would silently drop or replace. Nesting needs
# no check here: the parser builds ten thousand levels and fails cleanly
# (R's protection stack overflows) a few tens of thousands down, and the
# parameters are refused beyond 64 levels as they are read.
check_json_text <- function(json) {
  if (grepl("\\u", json, fixed = TRUE)) {
    escape <- "(?<!\\\\)(?:\\\\\\\\)*\\\\u"
    if (grepl(paste0(escape, "0000"), json, perl = TRUE, useBytes = TRUE)) {
      not_document("a string holds the escape \\u0000, a character R strings cannot hold")
    }
    lone <- paste0(
      escape, "[dD][89abAB][0-9a-fA-F]{2}(?!\\\\u[dD][c-fC-F][0-9a-fA-F]{2})|",
      "(?<![0-9a-fA-F]{4})", escape, "[dD][c-fC-F][0-9a-fA-F]{2}")
    if (grepl(lone, json, perl = TRUE, useBytes = TRUE)) {
      not_document("a string holds a \\u escape of half a surrogate pair, which is no character")
    }
  }
}

# What a parsed JSON value is, for a message.
json_kind <- function(v) {
  if (is.null(v)) return("null")
  if (is.list(v)) return(if (is.null(names(v))) "an array" else "an object")
  switch(typeof(v), character = "a string", logical = "true or false",
         integer = , double = "a number", "a value")
}

is_json_object <- function(v) is.list(v) && !is.null(names(v))

is_json_array <- function(v) is.list(v) && is.null(names(v))

bad_member <- function(path, what, v) {
  not_document(sprintf("`%s` must be %s, not %s", path, what, json_kind(v)))
}

check_keys <- function(v, path) {
  keys <- names(v)
  dup <- anyDuplicated(keys)
  if (dup) {
    not_document(sprintf("`%s` has the member \"%s\" more than once", path,
                         keys[[dup]]))
  }
  if (!all(nzchar(keys))) {
    not_document(sprintf("`%s` has a member with an empty name", path))
  }
}

decode_document <- function(doc) {
  if (!is_json_object(doc)) bad_member("the document", "an object", doc)
  check_keys(doc, "the document")
  wanted <- c("format", "version", "record", "log")
  missing <- setdiff(wanted, names(doc))
  if (length(missing)) {
    not_document(sprintf("it lacks the member%s %s", if (length(missing) > 1L) "s" else "",
                         paste0("\"", missing, "\"", collapse = ", ")))
  }
  other <- setdiff(names(doc), wanted)
  if (length(other)) {
    not_document(sprintf("it has the unknown member%s %s",
                         if (length(other) > 1L) "s" else "",
                         paste0("\"", other, "\"", collapse = ", ")))
  }
  format <- doc$format
  if (!is.character(format) || !identical(format, json_format_name)) {
    not_document(sprintf("its format is %s, not \"%s\"",
                         if (is.character(format)) encodeString(format, quote = "\"")
                         else json_kind(format), json_format_name))
  }
  version <- doc$version
  if (!is.integer(version)) bad_member("version", "an integer", version)
  if (version > json_format_version) {
    not_document(sprintf(paste0(
      "its version is %d, newer than the version %d this Tolvane reads; ",
      "update Tolvane to read it"), version, json_format_version))
  }
  if (version != json_format_version) {
    not_document(sprintf("its version is %d; the only version is %d", version,
                         json_format_version))
  }
  record <- decode_record(doc$record)
  log <- decode_log(doc$log)
  list(record = record, log = log)
}

# An array of strings and nulls as a character vector.
decode_strings <- function(v, path) {
  if (!is_json_array(v)) bad_member(path, "an array of strings", v)
  is_str <- vapply(v, is.character, NA)
  is_null <- vapply(v, is.null, NA)
  if (!all(is_str | is_null)) {
    i <- which(!(is_str | is_null))[[1L]]
    bad_member(sprintf("%s[[%d]]", path, i), "a string or null", v[[i]])
  }
  out <- rep(NA_character_, length(v))
  out[is_str] <- unlist(v[is_str], use.names = FALSE)
  out
}

decode_string <- function(v, path) {
  if (is.null(v)) return(NA_character_)
  if (!is.character(v)) bad_member(path, "a string or null", v)
  v
}

decode_record <- function(r) {
  if (!is_json_object(r)) bad_member("record", "an object", r)
  check_keys(r, "record")
  fields <- names(r)
  standard <- folvex_field_names()
  missing <- setdiff(standard, fields)
  if (length(missing)) {
    not_document(sprintf("`record` lacks the field%s %s",
                         if (length(missing) > 1L) "s" else "",
                         paste0("\"", missing, "\"", collapse = ", ")))
  }
  vectors <- standard[16:18]
  out <- vector("list", length(r))
  for (i in seq_along(r)) {
    path <- sprintf("record$%s", fields[[i]])
    v <- r[[i]]
    out[[i]] <- if (fields[[i]] %in% vectors) {
      decode_strings(v, path)
    } else if (fields[[i]] %in% standard) {
      decode_string(v, path)
    } else if (is.list(v)) {
      decode_strings(v, path)
    } else {
      if (!is.null(v) && !is.character(v)) {
        bad_member(path, "a string, null or an array of strings", v)
      }
      decode_string(v, path)
    }
  }
  names(out) <- fields
  out
}

decode_log <- function(l) {
  if (!is_json_array(l)) bad_member("log", "an array of entries", l)
  n <- length(l)
  if (n == 0L) return(list())
  in_order <- vapply(l, is.list, NA) & lengths(l) == 5L
  if (!all(in_order) ||
      !identical(unlist(lapply(l, names), use.names = FALSE),
                 rep(json_entry_names, n))) {
    for (i in seq_len(n)) {
      e <- l[[i]]
      path <- sprintf("log[[%d]]", i)
      if (!is_json_object(e)) bad_member(path, "an object", e)
      check_keys(e, path)
      if (!setequal(names(e), json_entry_names)) {
        not_document(sprintf(
          "`%s` must have the members %s, not %s", path,
          paste0("\"", json_entry_names, "\"", collapse = ", "),
          paste0("\"", names(e), "\"", collapse = ", ")))
      }
      l[[i]] <- e[json_entry_names]
    }
  }
  # The members of all entries in one list, five by five (unlist() keeps
  # the nulls of a list's lists).
  flat <- unlist(l, recursive = FALSE, use.names = FALSE)
  member <- function(k) flat[seq.int(k, by = 5L, length.out = n)]
  nulls <- list(
    check_entry_member(member(1L), 1L, is.character, "a string or null"),
    check_entry_member(member(2L), 2L, is.character, "a string or null"),
    check_entry_member(member(3L), 3L, is.integer, "an integer within R's range or null"),
    check_entry_member(member(4L), 4L, is.integer, "an integer within R's range or null"))
  params <- member(5L)
  params <- tryCatch(
    decode_values(params, 1L),
    tolvane_json_retry = function(e) {
      for (i in seq_len(n)) {
        decode_value(params[[i]], 1L, sprintf("log[[%d]]$params", i))
      }
      stop("internal error: a parameter failed to decode only once")
    })
  # The entries are rebuilt from the flat members in one split.
  for (k in 1:4) flat[(nulls[[k]] - 1L) * 5L + k] <- json_entry_na[k]
  flat[seq.int(5L, by = 5L, length.out = n)] <- params
  names(flat) <- rep.int(json_entry_names, n)
  split_into(flat, rep(seq_len(n), each = 5L), n)
}

# `x` split into `n` pieces in order, `group` (codes 1 to `n`) telling the
# piece of each element; a piece keeps its elements' names.
split_into <- function(x, group, n) {
  f <- structure(group, levels = as.character(seq_len(n)), class = "factor")
  unname(split(x, f))
}

json_entry_na <- list(NA_character_, NA_character_, NA_integer_, NA_integer_)

# Checks member `k` of every entry; gives the entries where it is null.
check_entry_member <- function(values, k, is_type, what) {
  ok <- vapply(values, is_type, NA)
  if (all(ok)) return(integer())
  is_null <- vapply(values, is.null, NA)
  if (!all(ok | is_null)) {
    i <- which(!(ok | is_null))[[1L]]
    bad_member(sprintf("log[[%d]]$%s", i, json_entry_names[[k]]), what,
               values[[i]])
  }
  which(is_null)
}

cannot_decode <- function(path, why) {
  if (is.null(path)) {
    stop(structure(class = c("tolvane_json_retry", "error", "condition"),
                   list(message = "retry with paths", call = NULL)))
  }
  not_document(sprintf("`%s` %s", path, why))
}

# A parameter value from its parsed JSON. `path` works as in encode_value().
decode_value <- function(v, depth, path) {
  if (!is.list(v)) return(v)
  if (depth > json_max_depth) {
    cannot_decode(path, sprintf("nests more than %d deep", json_max_depth))
  }
  nms <- names(v)
  if (is.null(nms)) return(decode_array(v, path))
  if ("$type" %in% nms) return(decode_tagged(v, depth, path))
  if (anyDuplicated(nms)) cannot_decode(path, "has a member name more than once")
  if (!all(nzchar(nms))) cannot_decode(path, "has a member with an empty name")
  decode_elements(v, depth, path)
}

decode_elements <- function(v, depth, path) {
  if (is.null(path)) {
    if (!any(vapply(v, is.list, NA))) return(v)
    return(lapply(v, decode_value, depth + 1L, NULL))
  }
  out <- v
  for (i in seq_along(v)) {
    r <- decode_value(v[[i]], depth + 1L, element_path(path, names(v), i))
    out[i] <- list(r)
  }
  out
}

# decode_value() of each of `values`, all at depth `depth`, for many values
# at once: scalars are kept as they are, plain arrays turned into vectors
# and the elements of plain objects decoded together a level down, so that
# a log of many entries costs a few vectorised passes per level rather than
# several calls per value. Tagged values go through decode_value(). Any
# problem signals tolvane_json_retry, as decode_value() does without a path.
decode_values <- function(values, depth) {
  at <- which_lists(values)
  if (!length(at)) return(values)
  if (depth > json_max_depth) cannot_decode(NULL, "")
  lists <- values[at]
  keys <- lapply(lists, names)
  # An array has no names; only an empty list may be either ([] or {}).
  is_array <- lengths(keys) == 0L
  empty <- which(is_array & lengths(lists) == 0L)
  is_array[empty] <- vapply(keys[empty], is.null, NA)
  if (any(is_array)) values[at[is_array]] <- decode_arrays(lists[is_array])
  if (all(is_array)) return(values)
  objects <- lists[!is_array]
  keys <- keys[!is_array]
  n_keys <- lengths(keys)
  all_keys <- unlist(keys, use.names = FALSE)
  owner <- rep.int(seq_along(objects), n_keys)
  tagged <- logical(length(objects))
  tagged[owner[all_keys == "$type"]] <- TRUE
  object_at <- at[!is_array]
  if (any(tagged)) {
    values[object_at[tagged]] <- decode_tagged_values(objects[tagged], depth)
  }
  plain <- !tagged
  if (!any(plain)) return(values)
  in_plain <- plain[owner]
  plain_keys <- all_keys[in_plain]
  if (!all(nzchar(plain_keys)) ||
      anyDuplicated(owner[in_plain] * (length(all_keys) + 1) +
                      match(plain_keys, plain_keys))) {
    cannot_decode(NULL, "")
  }
  objects <- objects[plain]
  children <- unlist(unname(objects), recursive = FALSE, use.names = FALSE)
  nested <- which_lists(children)
  if (length(nested)) {
    children[nested] <- decode_values(children[nested], depth + 1L)
    # The objects that hold a nested child, rebuilt from their children.
    names(children) <- plain_keys
    holder <- rep.int(seq_along(objects), lengths(objects))
    rebuilt <- split_into(children, holder, length(objects))
    changed <- unique(holder[nested])
    values[object_at[plain][changed]] <- rebuilt[changed]
  }
  values
}

# Which elements of `x` (parsed JSON values) are arrays or objects. A
# scalar has length 1, so only the elements of length 1 (and the empty ones,
# which may be null) need to be looked at one by one.
which_lists <- function(x) {
  len <- lengths(x)
  one <- which(len == 1L)
  none <- which(len == 0L)
  sort.int(c(which(len > 1L), one[vapply(x[one], is.list, NA)],
             none[!vapply(x[none], is.null, NA)]))
}

# decode_array() of many plain arrays: an array whose elements are all
# scalars of the type of its first one is those elements unlisted, one
# unlist() per type; the others (those holding nulls, arrays or objects, or
# mixing integers and decimal numbers) go through decode_array().
decode_arrays <- function(arrays) {
  len <- lengths(arrays)
  if (any(len == 0L)) cannot_decode(NULL, "")
  elements <- unlist(arrays, recursive = FALSE, use.names = FALSE)
  id <- rep.int(seq_along(arrays), len)
  first <- vapply(elements[cumsum(len) - len + 1L], typeof, "")
  # A null or an empty array or object has length 0; the others that are
  # not scalars are found below.
  first[id[lengths(elements) != 1L]] <- ""
  out <- vector("list", length(arrays))
  simple <- logical(length(arrays))
  for (type in intersect(json_atomic_types, first)) {
    good <- first == type
    at <- which(good[id])
    these <- elements[at]
    flat <- unlist(these, recursive = FALSE, use.names = FALSE)
    fits <- if (typeof(flat) == type) {
      # No array or object (unlist() would give a list) and no value of a
      # type above `type` (it would give that type): only the values of the
      # types below, which unlist() turned into `type`, are left to find.
      # rapply() calls its function on those alone.
      lower <- json_lower_classes[[type]]
      if (!length(lower)) TRUE else {
        !rapply(these, function(e) TRUE, classes = lower,
                deflt = FALSE, how = "unlist")
      }
    } else {
      vapply(these, json_is_type[[type]], NA)
    }
    if (!all(fits)) {
      good[id[at[!fits]]] <- FALSE
      if (!any(good)) next
      at <- which(good[id])
      flat <- unlist(elements[at], use.names = FALSE)
    }
    out[good] <- split_into(flat, cumsum(good)[id[at]], sum(good))
    simple <- simple | good
  }
  if (!all(simple)) out[!simple] <- lapply(arrays[!simple], decode_array, NULL)
  out
}

json_is_type <- list(logical = is.logical, integer = is.integer,
                     double = is.double, character = is.character)

# The classes of the parsed JSON scalars that unlist() turns into each type.
json_lower_classes <- list(logical = character(), integer = "logical",
                           double = c("logical", "integer"),
                           character = c("logical", "integer", "numeric"))

# decode_value() of many tagged values: those of an atomic type with no
# values and no names (an empty vector, the commonest tagged value) are made
# directly, the others one by one.
decode_tagged_values <- function(tagged, depth) {
  types <- lapply(tagged, .subset2, "$type")
  values <- lapply(tagged, .subset2, "values")
  # Vectors without names whose values are of their type or null, grouped
  # by type; the rest one by one.
  type <- rep("", length(tagged))
  simple <- lengths(tagged) == 2L & vapply(types, is.character, NA) &
    lengths(types) == 1L & vapply(values, is.list, NA)
  type[simple] <- unlist(types[simple], use.names = FALSE)
  simple <- simple & type %in% json_atomic_types &
    vapply(lapply(values, names), is.null, NA)
  out <- vector("list", length(tagged))
  for (t in intersect(json_atomic_types, type[simple])) {
    of_type <- which(simple & type == t)
    len <- lengths(values[of_type])
    elements <- unlist(values[of_type], recursive = FALSE, use.names = FALSE)
    is_null <- vapply(elements, is.null, NA)
    is_kind <- switch(t, character = is.character, logical = is.logical,
                      integer = is.integer, double = is.numeric)
    fits <- is_null | vapply(elements, is_kind, NA)
    owner <- rep.int(seq_along(of_type), len)
    good <- !(seq_along(of_type) %in% owner[!fits])
    keep <- good[owner]
    flat <- rep(switch(t, character = NA_character_, logical = NA,
                       integer = NA_integer_, double = NA_real_), sum(keep))
    flat[!is_null[keep]] <- unlist(elements[keep & !is_null], use.names = FALSE)
    out[of_type[good]] <- split_into(flat, cumsum(good)[owner[keep]], sum(good))
    simple[of_type[!good]] <- FALSE
  }
  if (!all(simple)) out[!simple] <- lapply(tagged[!simple], decode_value, depth, NULL)
  out
}

# A plain array: an atomic vector of the type its elements share (integers
# and decimal numbers together make a double vector), null being NA.
decode_array <- function(v, path) {
  if (!length(v)) {
    cannot_decode(path, paste0(
      "is an empty array, whose type is unknown; write ",
      "{\"$type\": \"list\", \"values\": []} or another type"))
  }
  if (any(vapply(v, is.list, NA))) {
    cannot_decode(path, paste0(
      "is an array that holds arrays or objects; write a list as ",
      "{\"$type\": \"list\", \"values\": [...]}"))
  }
  decode_atomic(v, NULL, path, "an array")
}

decode_atomic <- function(v, type, path, what) {
  is_null <- vapply(v, is.null, NA)
  kinds <- unique(vapply(v[!is_null], typeof, ""))
  if (is.null(type)) {
    if (!length(kinds)) {
      cannot_decode(path, paste0("is an array of nulls only, whose type is ",
                                 "unknown; write it with \"$type\""))
    }
    if (setequal(kinds, c("integer", "double"))) kinds <- "double"
    if (length(kinds) > 1L) {
      cannot_decode(path, sprintf("is an array that mixes %s",
                                  paste(kinds, collapse = " and ")))
    }
    type <- kinds
  }
  out <- rep(switch(type, logical = NA, integer = NA_integer_,
                    double = NA_real_, character = NA_character_), length(v))
  if (type == "double" && "character" %in% kinds) {
    special <- !is_null & vapply(v, is.character, NA)
    words <- unlist(v[special], use.names = FALSE)
    if (!all(words %in% c("NaN", "Inf", "-Inf"))) {
      cannot_decode(path, sprintf(paste0(
        "holds the string %s among double values, where only \"NaN\", ",
        "\"Inf\" and \"-Inf\" may stand"),
        encodeString(words[!words %in% c("NaN", "Inf", "-Inf")][[1L]], quote = "\"")))
    }
    out[special] <- c(NaN, Inf, -Inf)[match(words, c("NaN", "Inf", "-Inf"))]
    is_null <- is_null | special
    kinds <- setdiff(kinds, "character")
  }
  allowed <- if (type == "double") c("integer", "double") else type
  if (!all(kinds %in% allowed)) {
    cannot_decode(path, sprintf("is %s of %s values that holds %s", what, type,
                                paste(setdiff(kinds, allowed), collapse = " and ")))
  }
  if (any(!is_null)) {
    out[!is_null] <- unlist(v[!is_null], use.names = FALSE)
  }
  out
}

decode_tagged <- function(v, depth, path) {
  keys <- names(v)
  if (anyDuplicated(keys) || !all(keys %in% c("$type", "values", "names")) ||
      !("values" %in% keys)) {
    cannot_decode(path, paste0(
      "has \"$type\", so it must have the members \"$type\" and \"values\" ",
      "and may have \"names\", nothing else"))
  }
  type <- v[["$type"]]
  if (!is.character(type) || !(type %in% c(json_atomic_types, "list"))) {
    cannot_decode(path, paste0(
      "has a \"$type\" that is not one of \"logical\", \"integer\", ",
      "\"double\", \"character\" and \"list\""))
  }
  values <- v[["values"]]
  if (!is_json_array(values)) cannot_decode(path, "has \"values\" that is not an array")
  out <- if (type == "list") {
    decode_elements(values, depth, if (!is.null(path)) paste0(path, "$values"))
  } else {
    if (any(vapply(values, is.list, NA))) {
      cannot_decode(path, sprintf("is a %s vector whose values hold arrays or objects",
                                  type))
    }
    decode_atomic(values, type, path, "a vector")
  }
  if ("names" %in% keys) {
    nms <- v[["names"]]
    ok <- is_json_array(nms) && all(vapply(nms, function(x) {
      is.null(x) || is.character(x)
    }, NA))
    if (!ok) cannot_decode(path, "has \"names\" that is not an array of strings and nulls")
    if (length(nms) != length(values)) {
      cannot_decode(path, sprintf("has %d names for %d values", length(nms),
                                  length(values)))
    }
    nms[vapply(nms, is.null, NA)] <- list(NA_character_)
    names(out) <- as.character(unlist(nms, use.names = FALSE))
  }
  out
}
