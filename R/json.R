#' Provenance as a JSON document
#'
#' `provenance_to_json()` writes a folvex record and its processing log as
#' one JSON text, which tools outside R (Python and AnnData among them) can
#' keep and read; `provenance_from_json()` reads such a text, a file or a
#' connection back into the exact record and log it was written from.
#' [write_provenance_json()] and [read_provenance_json()] do the same with a
#' file.
#'
#' @section The document:
#' A JSON object with six members:
#'
#' * `"format"`: the text `"tolvane-provenance"`;
#' * `"version"`: the integer `2`;
#' * `"time_zone"`: the time zone of the R session that wrote the document
#'   (`Sys.timezone()`, such as `"Europe/Berlin"`), or `null` when it is not
#'   known;
#' * `"utc_offset"`: that session's offset from UTC when it wrote the
#'   document, as `format(Sys.time(), "%z")` gives it (such as `"+0100"`).
#'   The record's `created` and each entry's `time` are the local clock's
#'   text without a zone; these two members let a reader outside R place
#'   them.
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
#'   (a string), `"time"` (the local clock's text as `as.character(Sys.time())`
#'   writes it, `"YYYY-MM-DD HH:MM:SS"` with a fraction of a second when
#'   there is one or the date alone at midnight, or `null`), `"n_cells"` and
#'   `"n_genes"` (an integer from 0 to 2147483647, or `null`) and `"params"`.
#'   A log whose times are other text (`"yesterday"`, ISO 8601 text with a
#'   `T` or an offset) is not written: its readers could not place them.
#'
#' A document of version 1 (without the two time members) is read too.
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
#'   `"$type"` is an object, and so is an empty list without names: a step
#'   without parameters has `"params": {}`, and `{}` reads back as `list()`.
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
#' The reserved member `.tolvane` (what the package records about a step:
#' `call`, `package`, `version`, `n_features`; see [log_step()]) is a plain
#' object like any other.
#'
#' Doubles are written with as many significant digits (15, else 17) as it
#' takes to read back the same number. Strings are written as UTF-8: a
#' string marked as latin1 comes back as the same characters marked as UTF-8,
#' which `identical()` treats as the same string.
#'
#' What can be written is what [folvex_problems()] and [log_problems()]
#' find no fault of shape in. A value that JSON cannot carry is an error
#' naming where it is, such as `log[[3]]$params$model`: a function, an
#' environment, a formula or other object with a class (a factor and a
#' `Date` included: convert them with `as.character()` first), an S4
#' object, a vector with attributes other than names (a matrix's dimensions
#' among them: store `as.vector(m)` and `dim(m)`), a complex or raw vector, a
#' string that is not valid UTF-8, and lists nested more than 64 deep. So is
#' a count that is not an integer (`n_cells = 5` as a double: use
#' [build_log_entry()], which stores counts as integers), since it would
#' read back as another type.
#'
#' @section Reading:
#' `provenance_from_json()` checks the whole document before it builds
#' anything, and a text that is not a document of this format is an error
#' that says where it departs from it: text that is not JSON or not UTF-8
#' (a byte-order mark included), another format name, a newer version, a
#' record without all the standard fields, members of the wrong JSON type,
#' repeated member names, a lone half of a surrogate pair, entries that
#' [log_problems()] would find fault with, a time that is not the log's own
#' text (see above), nesting deeper than 64 lists in
#' the parameters, or text longer than `max_bytes`. Besides what
#' `provenance_to_json()` writes, it accepts the plain forms a hand-written
#' document may use: an array of integers and decimal numbers is a double
#' vector, and the entry members may come in any order. A number beyond the
#' range of doubles (such as `1e400`) reads as `Inf` or `-Inf`, as Python's
#' `json` module reads it.
#'
#' @param record A folvex record, or an object holding one (a
#'   SingleCellExperiment or other SummarizedExperiment, or a Seurat object),
#'   whose record and processing log are written (see [folvex()]).
#' @param log The processing log: a list of entries as [build_log_entry()]
#'   makes them. Not given when `record` is an object holding one.
#' @param pretty Whether to indent the text for people to read: `TRUE` or
#'   `FALSE`.
#' @param json The document: its text (a single string that starts with an
#'   opening brace), the path of a file that holds it, or a connection to
#'   read it from.
#' @param max_bytes The longest text read, in bytes; longer text is refused
#'   before it is parsed, since the parsed form takes several times the
#'   text's size in memory.
#'
#' @return `provenance_to_json()` a single string, UTF-8 encoded;
#'   `provenance_from_json()` a list with the elements `record` and `log`
#'   (see [set_provenance()] to put them onto an object).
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
      abort("argument", sprintf(paste0(
        "`log` must not be given when `record` is a container (%s): ",
        "its own processing log is written"), describe_value(record)),
        data = list(arg = "log"))
    }
    held <- held_provenance(record)
    record <- held$record
    log <- held$log
  }
  check_folvex(record, "record")
  log <- check_log(log, "log", params = FALSE)
  doc <- list(format = json_format_name, version = json_format_version,
              time_zone = enc2utf8(session_time_zone()),
              utc_offset = session_utc_offset(),
              record = record_for_json(record), log = log_frame(log))
  text <- yyjsonr::write_json_str(doc, opts = json_write_options)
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
  if (!is.numeric(max_bytes) || length(max_bytes) != 1L || is.na(max_bytes) ||
      max_bytes < 0) {
    stop_arg("max_bytes", "a single non-negative number", max_bytes)
  }
  input <- json_input(json, max_bytes, "json")
  read_document(input$text, max_bytes, input$label)
}

#' Write and read provenance as a JSON file
#'
#' `write_provenance_json()` writes the record and log of an object (or a
#' record and a log) to a file as the JSON document that
#' [provenance_to_json()] describes; `read_provenance_json()` reads such a
#' file back, and [set_provenance()] puts what it read onto an object.
#'
#' The file is written whole or not at all: the text goes to a temporary file
#' beside `file`, whose size (and, up to 1 MB, whose bytes read back) are
#' checked before it replaces `file`.
#' A failure (a full disk, a directory that cannot be written) is an error
#' that leaves any earlier `file` as it was.
#'
#' @param x An object holding a record and log (a SingleCellExperiment or
#'   other SummarizedExperiment, or a Seurat object), a folvex record, or a
#'   list of `record` and `log` as [provenance_from_json()] gives it.
#' @param file The file's path: a single string.
#' @param log With a record as `x`: its processing log.
#' @param pretty Whether to indent the text for people to read.
#' @param max_bytes The largest file read, in bytes.
#'
#' @return `write_provenance_json()` returns `file`, invisibly;
#'   `read_provenance_json()` a list with the elements `record` and `log`.
#' @seealso [provenance_to_json()] for the document and its text.
#' @export
#' @examples
#' rec <- build_folvex("pbmc_d3", "pbmc_d3.rds", species = "human")
#' log <- list(build_log_entry("load", 2700, 13714))
#' file <- tempfile(fileext = ".json")
#' write_provenance_json(rec, file, log)
#' back <- read_provenance_json(file)
#' identical(back, list(record = rec, log = log))
#' unlink(file)
write_provenance_json <- function(x, file, log, pretty = FALSE) {
  check_path(file, "file")
  if (is.list(x) && !is.object(x) && identical(names(x), c("record", "log"))) {
    if (!missing(log)) {
      abort("argument", paste0("`log` must not be given when `x` holds a ",
                               "record and a log already"),
            data = list(arg = "log"))
    }
    log <- x$log
    x <- x$record
  }
  text <- if (missing(log)) {
    provenance_to_json(x, pretty = pretty)
  } else {
    provenance_to_json(x, log, pretty = pretty)
  }
  write_bytes_atomic(charToRaw(paste0(text, "\n")), file, read_back = TRUE)
  invisible(file)
}

#' @rdname write_provenance_json
#' @export
read_provenance_json <- function(file, max_bytes = 256 * 1024^2) {
  check_path(file, "file")
  if (!is.numeric(max_bytes) || length(max_bytes) != 1L || is.na(max_bytes) ||
      max_bytes < 0) {
    stop_arg("max_bytes", "a single non-negative number", max_bytes)
  }
  if (!file.exists(file) || dir.exists(file)) {
    abort("file", sprintf("`file` must be a JSON file, but there is no file %s",
                          encodeString(file, quote = "\"")),
          data = list(arg = "file", path = file))
  }
  read_document(read_file_text(file, max_bytes, "file"), max_bytes,
                sprintf("`file` (%s)", encodeString(file, quote = "\"")))
}

#' Put a record and log onto an object
#'
#' Sets an object's folvex record and processing log in one call, as
#' [provenance_from_json()] and [read_provenance_json()] give them back.
#' Both are checked before either is set, so a failure changes nothing.
#'
#' @param x An object that holds provenance: a SingleCellExperiment or
#'   other SummarizedExperiment, or a Seurat object (see [folvex()]).
#' @param provenance A list with the elements `record` (a folvex record) and
#'   `log` (a processing log).
#'
#' @return `x` with the record and log set.
#' @seealso [folvex<-], [processing_log<-]
#' @export
#' @examples
#' if (requireNamespace("SeuratObject", quietly = TRUE)) {
#'   pbmc <- SeuratObject::pbmc_small
#'   rec <- build_folvex("pbmc_small", "pbmc_small.rds", species = "human")
#'   json <- provenance_to_json(rec, list(build_log_entry("load", 80, 230)))
#'   pbmc <- set_provenance(pbmc, provenance_from_json(json))
#'   folvex(pbmc)$object_id
#' }
set_provenance <- function(x, provenance) {
  if (!is.list(provenance) || is.object(provenance) ||
      !identical(names(provenance), c("record", "log"))) {
    stop_arg("provenance", paste0(
      "a list of `record` and `log`, as provenance_from_json() gives it"),
      provenance)
  }
  check_folvex(provenance$record, "provenance$record")
  log <- check_log(provenance$log, "provenance$log")
  folvex(x) <- provenance$record
  processing_log(x) <- log
  x
}

#' Write a catalog's provenance as JSON Lines
#'
#' Writes one line per dataset of a catalog, each the document that
#' [provenance_to_json()] makes of the dataset's record and processing log,
#' for tools outside R that read JSON Lines.
#'
#' Each sidecar is read once, under its dataset's shared lock (the lock that
#' [save_dataset()] and [update_folvex()] hold exclusively), so that a
#' record and a log always come from the same save. The sidecars are read
#' now, not when the catalog was made: every one that can be read is
#' exported, including those whose data file is missing or was replaced
#' (the catalog's `problem` says so). A sidecar that cannot be read, and a
#' record or log that cannot be written as JSON, are left out with one
#' warning that names each dataset and why. Paths of the catalog resolve
#' against its `root`, so a change of working directory does not matter.
#' The file is written whole or not at all: into a temporary file in the
#' same directory, renamed over `path` at the end. A catalog without
#' datasets gives an empty file.
#'
#' @param catalog A catalog of datasets, as [folvex_catalog()] makes it: a
#'   data frame with the character column `sidecar` (and `root`, when its
#'   paths are relative).
#' @param path The file to write: a single string.
#'
#' @return `path`, invisibly.
#' @export
#' @examples
#' if (requireNamespace("SeuratObject", quietly = TRUE)) {
#'   dir <- tempfile("project")
#'   dir.create(dir)
#'   pbmc <- SeuratObject::pbmc_small
#'   folvex(pbmc) <- build_folvex("pbmc_small", species = "human")
#'   pbmc <- log_step(pbmc, "qc", list(min_counts = 100L))
#'   save_dataset(pbmc, file.path(dir, "pbmc_small.rds"))
#'   out <- file.path(dir, "catalog.jsonl")
#'   write_catalog_json(folvex_catalog(dir), out)
#'   readLines(out)
#' }
write_catalog_json <- function(catalog, path) {
  if (!is.data.frame(catalog) || !"sidecar" %in% names(catalog) ||
      !is.character(catalog$sidecar)) {
    stop_arg("catalog", paste0(
      "a catalog of datasets (a data frame with the column `sidecar`, ",
      "as folvex_catalog() makes it)"), catalog)
  }
  check_string(path, "path", na = FALSE)
  dir <- dirname(path)
  if (!dir.exists(dir)) {
    abort("argument", sprintf("`path` is in the directory %s, which does not exist",
                              encodeString(dir, quote = "\"")),
          data = list(arg = "path"))
  }
  root <- if (is.character(catalog$root)) catalog$root else NA_character_
  sidecars <- resolve_location(catalog$sidecar, root)
  name <- if (is.character(catalog$object_id)) catalog$object_id else rep(NA_character_, nrow(catalog))
  name[is.na(name)] <- catalog$sidecar[is.na(name)]
  lines <- rep(NA_character_, length(sidecars))
  why <- rep(NA_character_, length(sidecars))
  for (i in seq_along(sidecars)) {
    got <- export_line(sidecars[[i]])
    if (is.null(got$why)) lines[[i]] <- got$line else why[[i]] <- got$why
  }
  left <- which(!is.na(why))
  if (length(left)) {
    warning(sprintf("Left out %s: %s", count_of(length(left), "dataset"),
                    paste0(encodeString(name[left], quote = "\""), " (", why[left], ")",
                           collapse = "; ")),
            call. = FALSE)
  }
  lines <- lines[!is.na(lines)]
  write_lines_atomic(lines, path)
  invisible(path)
}

# The JSON document of one sidecar, read once under its shared lock, or why
# there is none. A directory that cannot hold the lock file (read-only) is
# read without it.
export_line <- function(sidecar) {
  lock <- try_shared_lock(sidecar)
  if (!is.null(lock)) on.exit(unlock_dataset(lock), add = TRUE)
  content <- read_sidecar(sidecar)
  if (is.character(content)) return(list(why = content))
  tryCatch(list(line = provenance_to_json(content$record, content$log)),
           error = function(e) {
             list(why = paste("it cannot be written as JSON:", conditionMessage(e)))
           })
}

json_format_name <- "tolvane-provenance"

json_format_version <- 2L

# The top-level members of each version of the document, in order.
json_members <- list(
  c("format", "version", "record", "log"),
  c("format", "version", "time_zone", "utc_offset", "record", "log"))

# The record and log of a container, for provenance_to_json().
held_provenance <- function(x) {
  record <- tryCatch(folvex(x), error = function(e) {
    abort("argument", sprintf(paste0(
      "`record` must be a folvex record or an object holding one, not %s ",
      "(%s)"), describe_value(x), conditionMessage(e)),
      data = list(arg = "record"))
  })
  if (is.null(record)) {
    abort("record", sprintf("`record` is %s that holds no folvex record",
                            describe_value(x)), data = list(arg = "record"))
  }
  list(record = record, log = processing_log(x))
}

# `log` as a list of entries that every part of the package can use, or an
# error naming `arg` and the first problem.
# With `params = FALSE` the parameters' values are left to the writer, which
# checks them as it goes (see log_frame()).
check_log <- function(log, arg, params = TRUE) {
  if (is.null(log)) return(list())
  problem <- log_shape_problem(log)
  if (!is.null(problem)) {
    abort("record", sprintf("`%s` must be a processing log (a list of entries): %s",
                            arg, problem), data = list(arg = arg))
  }
  ok <- entries_ok(log, params)
  if (all(ok)) return(log)
  i <- which(!ok)[[1L]]
  path <- sprintf("%s[[%d]]", arg, i)
  found <- entry_problems(log[[i]], path)
  field <- found$field[[1L]]
  problem <- found$problem[[1L]]
  if (identical(field, "params") && startsWith(problem, "`")) {
    abort("json", problem, data = list(arg = arg))
  }
  abort("record", entry_problem_text(field, problem, path),
        data = list(arg = arg))
}

# One problem of the entry at `path`, as a sentence: the parameters' own
# problems name their place already.
entry_problem_text <- function(field, problem, path) {
  if (identical(field, "params") && startsWith(problem, "`")) return(problem)
  if (is.na(field)) return(sprintf("`%s` %s", path, problem))
  sprintf("`%s$%s` %s", path, field, problem)
}

# Reading the input ---------------------------------------------------------

# The text of a document given as text, a file's path or a connection, and
# how to name it in a message.
json_input <- function(json, max_bytes, arg) {
  label <- sprintf("`%s`", arg)
  if (inherits(json, "connection")) {
    return(list(text = read_connection_text(json, max_bytes, arg), label = label))
  }
  if (!is.character(json) || length(json) != 1L || is.na(json) || is.object(json)) {
    stop_arg(arg, "JSON text, a file's path or a connection", json)
  }
  # text that is not valid UTF-8 is not taken for a path (the parser says
  # what is wrong with it), unless a file has that name
  if (!identical(Encoding(json), "latin1") && !validUTF8(json) && !file.exists(json)) {
    return(list(text = json, label = label))
  }
  if (looks_like_path(json)) {
    if (!file.exists(json) || dir.exists(json)) {
      abort("argument", sprintf(paste0(
        "`%s` must be JSON text, a file's path or ",
        "a connection; it looks like a path, but there is no file %s"),
        arg, encodeString(json, quote = "\"")), data = list(arg = arg, path = json))
    }
    return(list(text = read_file_text(json, max_bytes, arg),
                label = sprintf("%s (the file %s)", label,
                                encodeString(json, quote = "\""))))
  }
  list(text = json, label = label)
}

# A single line that does not start as a JSON value does.
looks_like_path <- function(x) {
  nzchar(x) && !grepl("^[[:space:]]*(\ufeff|[{[\"])", x, perl = TRUE) &&
    !grepl("[\n\r]", x)
}

read_file_text <- function(path, max_bytes, arg) {
  size <- file.size(path)
  if (!is.na(size) && size > max_bytes) {
    abort("json", sprintf(paste0(
      "%s is not a Tolvane provenance document: the file is %.0f bytes ",
      "long, more than `max_bytes` (%.0f)"), sprintf("`%s`", arg), size, max_bytes))
  }
  bytes <- tryCatch(readBin(path, "raw", n = max(size, 0) + 1),
                    error = function(e) {
                      abort("file", sprintf("`%s` cannot be read: %s", arg,
                                            conditionMessage(e)),
                            data = list(arg = arg, path = path))
                    })
  bytes_text(bytes, arg)
}

read_connection_text <- function(con, max_bytes, arg) {
  if (!isOpen(con)) {
    open(con, "rb")
    on.exit(close(con), add = TRUE)
  }
  if (identical(summary(con)$text, "binary")) {
    chunks <- list()
    total <- 0
    repeat {
      chunk <- readBin(con, "raw", n = 1048576L)
      if (!length(chunk)) break
      total <- total + length(chunk)
      if (total > max_bytes) break
      chunks[[length(chunks) + 1L]] <- chunk
    }
    bytes <- unlist(chunks, use.names = FALSE)
    if (is.null(bytes)) bytes <- raw()
  } else {
    text <- paste(readLines(con, warn = FALSE, encoding = "UTF-8"), collapse = "\n")
    return(text)
  }
  if (total > max_bytes) {
    abort("json", sprintf(paste0(
      "`%s` is not a Tolvane provenance document: the connection gives more ",
      "than `max_bytes` (%.0f) bytes"), arg, max_bytes))
  }
  bytes_text(bytes, arg)
}

# Bytes read from a file or connection as UTF-8 text.
bytes_text <- function(bytes, arg) {
  if (any(bytes == as.raw(0L))) {
    abort("json", sprintf(paste0(
      "`%s` is not a Tolvane provenance document: it holds a NUL byte, which ",
      "JSON text cannot"), arg))
  }
  text <- rawToChar(bytes)
  Encoding(text) <- "UTF-8"
  text
}

# Writing -------------------------------------------------------------------

# Strings as JSON string literals. `x` is valid UTF-8, without NA.
json_quote <- function(x) {
  if (!length(x)) return(character())
  if (length(x) > 64L) {
    # names and values repeat: each distinct string is quoted once
    u <- unique(x)
    if (length(u) < length(x) %/% 2L) return(json_quote(u)[match(x, u)])
  }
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

# Strings or NA as JSON values: string literals and null.
json_strings <- function(x) {
  out <- rep("null", length(x))
  ok <- !is.na(x)
  out[ok] <- json_quote(x[ok])
  out
}

# Finite doubles as JSON numbers that read back as the same doubles and that
# a reader can tell from integers: 15 significant digits when they suffice,
# 17 otherwise, and a decimal point when there is neither one nor an
# exponent.
json_doubles <- function(x) {
  s <- sprintf("%.15g", x)
  redo <- as.numeric(s) != x
  if (any(redo)) s[redo] <- sprintf("%.17g", x[redo])
  whole <- !grepl("[.e]", s, fixed = FALSE)
  s[whole] <- paste0(s[whole], ".0")
  s
}

# Doubles as the elements of a JSON array: numbers, null for NA, and the
# strings "NaN", "Inf" and "-Inf".
json_double_values <- function(x) {
  out <- rep("null", length(x))
  finite <- is.finite(x)
  out[finite] <- json_doubles(x[finite])
  out[is.nan(x)] <- "\"NaN\""
  inf <- is.infinite(x)
  out[inf & x > 0] <- "\"Inf\""
  out[inf & x < 0] <- "\"-Inf\""
  out
}

# The fields that are arrays even when they hold one string.
json_vector_fields <- function() record_fields_of(c("ids", "locations"))

# A record that check_folvex() accepted, as yyjsonr writes it: its fields
# in UTF-8, those that are arrays even when they hold one string marked
# with I().
record_for_json <- function(record) {
  out <- lapply(record, enc2utf8)
  names(out) <- enc2utf8(names(record))
  arrays <- lengths(out) != 1L | names(out) %in% json_vector_fields()
  out[arrays] <- lapply(out[arrays], I)
  out
}

# yyjsonr writes the document: texts of class "json" as they are, vectors of
# one element as scalars.
json_write_options <- yyjsonr::opts_write_json(json_verbatim = TRUE, auto_unbox = TRUE)

as_json <- function(text) structure(text, class = "json")

# A log that check_log(params = FALSE) accepted, as a data frame of its
# entries that yyjsonr writes as an array of objects. The parameters are
# checked as they are written (see encode_values()): what JSON cannot carry
# stops the writing, and check_log() then names it.
log_frame <- function(log) {
  columns <- lapply(seq_len(nrow(entry_field_table)), function(k) {
    column <- lapply(log, .subset2, k)
    kind <- entry_field_table$kind[[k]]
    if (kind == "params") {
      return(as_json(tryCatch(encode_values(column), tolvane_json_unencodable = function(e) {
        check_log(log, "log")
        abort("json", "internal error: a parameter could not be written")
      })))
    }
    values <- unlist(column, use.names = FALSE)
    if (is.null(values)) values <- if (kind == "count") integer() else character()
    if (kind == "time") {
      bad <- which(!log_time_ok(values))
      if (length(bad)) {
        abort("json", log_time_problem(sprintf("log[[%d]]$time", bad[[1L]]),
                                       values[[bad[[1L]]]]))
      }
    }
    if (kind == "count") values else enc2utf8(values)
  })
  structure(columns, names = entry_fields, class = "data.frame",
            row.names = .set_row_names(length(log)))
}

# The elements of `x` in each of the groups `groups`, joined with commas:
# `group` (ascending, as rep.int() makes it) gives the group of each
# element, whose order it keeps. The elements go into one text in one
# paste(), with "\001" (which JSON text holds only as an escape) between
# groups, and are split there.
group_join <- function(x, group, groups) {
  out <- character(length(groups))
  sel <- group %in% groups
  if (!any(sel)) return(out)
  x <- x[sel]
  group <- group[sel]
  n <- length(group)
  ends <- c(which(group[-1L] != group[-n]), n)
  m <- length(ends)
  pieces <- character(n + m - 1L)
  pieces[seq_len(n) + c(0L, cumsum(seq_len(n) %in% ends)[-n])] <- x
  pieces[ends[-m] + seq_len(m - 1L)] <- "\001"
  text <- paste(pieces, collapse = ",")
  out[match(group[ends], groups)] <- strsplit(text, ",\001,", fixed = TRUE)[[1L]]
  out
}

# Stops a writing that met a value JSON cannot carry.
unencodable <- function() {
  stop(structure(class = c("tolvane_json_unencodable", "error", "condition"),
                 list(message = "a value JSON cannot carry", call = NULL)))
}

# Parameter values as JSON texts, all values of one level (`depth`) at once:
# every string quoted and every double formatted in one call per level, the
# lists assembled from their elements' texts. A value that params_ok() would
# refuse (another type, attributes other than names, text that is not
# UTF-8, lists nested too deep) signals tolvane_json_unencodable.
encode_values <- function(values, depth = 1L) {
  out <- rep("null", length(values))
  if (!length(values)) return(out)
  type <- vapply(values, typeof, "", USE.NAMES = FALSE)
  attrs <- lapply(values, attributes)
  named <- lengths(attrs) > 0L
  nms <- vector("list", length(values))
  nms[named] <- lapply(attrs[named], .subset2, "names")
  if (!all(type %in% c(params_atomic_types, "list", "NULL")) ||
      any(lengths(attrs) > 1L) || any(vapply(nms[named], is.null, NA)) ||
      (depth > params_max_depth && any(type == "list"))) {
    unencodable()
  }
  for (t in intersect(c(params_atomic_types, "list"), type)) {
    at <- which(type == t)
    out[at] <- encode_typed(values[at], nms[at], named[at], t, depth)
  }
  out
}

# Log entries' params, one JSON text each in the document's form (as
# "params" in provenance_to_json()); NA for NULL params and for params that
# a document cannot hold.
params_to_json <- function(params) {
  out <- rep(NA_character_, length(params))
  has <- which(!vapply(params, is.null, NA, USE.NAMES = FALSE))
  ok <- has[params_ok(params[has])]
  out[ok] <- encode_values(params[ok])
  out
}

# Values of type `t` (their names `nms`, `named` whether they have them) as
# JSON: a vector as a scalar or a plain array, a list as a plain object, or
# either as a tagged object, as the documentation says.
encode_typed <- function(vals, nms, named, t, depth) {
  n <- length(vals)
  len <- lengths(vals)
  owner <- rep.int(seq_len(n), len)
  keys <- as_utf8(as.character(unlist(nms, use.names = FALSE)))
  if (is.null(keys)) unencodable()
  out <- character(n)
  if (t == "list") {
    flat <- if (sum(len)) unlist(vals, recursive = FALSE, use.names = FALSE) else list()
    el <- encode_values(flat, depth + 1L)
    child_keys <- rep(NA_character_, length(flat))
    child_keys[named[owner]] <- keys
    out[!named & len == 0L] <- "{}"
    plain <- plain_objects(named & len >= 1L, child_keys, owner)
    objects <- which(plain)
    sel <- plain[owner]
    out[objects] <- paste0("{", group_join(paste0(json_quote(child_keys[sel]), ":", el[sel]),
                                           owner[sel], objects), "}")
  } else {
    flat <- unlist(vals, use.names = FALSE)
    el <- encode_atomic(flat, t)
    # NA alone, NaN and infinite values keep their type only when tagged
    plain <- !named & len >= 1L & tabulate(owner[!is.na(flat)], n) > 0L
    if (t == "double") {
      plain <- plain & tabulate(owner[is.nan(flat) | is.infinite(flat)], n) == 0L
    }
    single <- plain & len == 1L
    out[single] <- el[(cumsum(len) - len + 1L)[single]]
    multi <- which(plain & len > 1L)
    out[multi] <- paste0("[", group_join(el, owner, multi), "]")
  }
  tagged <- which(!nzchar(out))
  if (!length(tagged)) return(out)
  names_json <- character(length(tagged))
  with_names <- tagged[named[tagged]]
  names_json[named[tagged]] <- paste0(",\"names\":[", group_join(
    json_strings(keys), rep.int(which(named), len[named]), with_names), "]")
  out[tagged] <- paste0("{\"$type\":\"", t, "\",\"values\":[",
                        group_join(el, owner, tagged), "]", names_json, "}")
  out
}

# Which of the lists that may be plain objects (`candidates`) are: their
# names (`keys`, by element, with `owner`) all present, non-empty, distinct
# and not "$type".
plain_objects <- function(candidates, keys, owner) {
  inside <- candidates[owner]
  k <- keys[inside]
  o <- owner[inside]
  bad <- is.na(k) | !nzchar(k) | k %in% "$type" |
    duplicated(o * (length(k) + 1) + match(k, k))
  candidates[o[bad]] <- FALSE
  candidates
}

# The elements of atomic vectors of type `t`, unlisted, as JSON values.
encode_atomic <- function(flat, t) {
  switch(t,
    character = {
      text <- as_utf8(flat)
      if (is.null(text)) unencodable()
      json_strings(text)
    },
    double = json_double_values(flat),
    integer = null_for_na(as.character(flat), flat),
    logical = null_for_na(c("false", "true")[flat + 1L], flat))
}

null_for_na <- function(text, x) {
  text[is.na(x)] <- "null"
  text
}

# Reading -------------------------------------------------------------------

# The record and log of a document's text; `label` names the input in the
# messages.
read_document <- function(json, max_bytes, label) {
  tryCatch(read_document_text(json, max_bytes),
           tolvane_error_json = function(e) {
             msg <- conditionMessage(e)
             if (label != "`json`") msg <- sub("^`json`", label, msg)
             abort("json", msg)
           })
}

read_document_text <- function(json, max_bytes) {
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
  if (startsWith(json, "\ufeff")) {
    not_document(paste0(
      "the text starts with a byte-order mark (U+FEFF), which JSON text must ",
      "not have: remove it (Python reads such a file with ",
      "encoding=\"utf-8-sig\" and writes it without)"))
  }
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

not_document <- function(why) {
  abort("json", sprintf("`json` is not a Tolvane provenance document: %s", why))
}

first_line <- function(x) sub("\n.*", "", x)

# Checks of the raw text that the parser would not make: escapes that name
# a character an R string cannot hold (NUL) or no character at all (half a
# surrogate pair without its other half), which the parser would silently
# drop or replace. Every backslash in JSON text starts an escape, so the
# escapes are found in order from the left, and a pair is two escapes side
# by side. Nesting needs no check here: the parser builds ten thousand
# levels and fails cleanly (R's protection stack overflows) a few tens of
# thousands down, and the parameters are refused beyond 64 levels as they
# are read.
check_json_text <- function(json) {
  if (!grepl("\\u", json, fixed = TRUE)) return(invisible())
  m <- gregexpr("\\\\(?:u[0-9a-fA-F]{4}|.)", json, perl = TRUE, useBytes = TRUE)[[1L]]
  at <- as.integer(m)
  escapes <- regmatches(json, list(m))[[1L]]
  unicode <- nchar(escapes, type = "bytes") == 6L
  code <- rep(-1L, length(at))
  code[unicode] <- strtoi(substr(escapes[unicode], 3L, 6L), 16L)
  if (any(code == 0L)) {
    not_document("a string holds the escape \\u0000, a character R strings cannot hold")
  }
  high <- code >= 0xD800L & code <= 0xDBFFL
  low <- code >= 0xDC00L & code <= 0xDFFFL
  if (!any(high | low)) return(invisible())
  n <- length(at)
  adjacent <- c(at[-1L] == at[-n] + 6L, FALSE)
  paired_high <- high & c(low[-1L], FALSE) & adjacent
  paired_low <- c(FALSE, paired_high[-n])
  if (any(high & !paired_high) || any(low & !paired_low)) {
    not_document("a string holds a \\u escape of half a surrogate pair, which is no character")
  }
  invisible()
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

quoted_list <- function(x) paste0("\"", x, "\"", collapse = ", ")

decode_document <- function(doc) {
  if (!is_json_object(doc)) bad_member("the document", "an object", doc)
  check_keys(doc, "the document")
  format <- doc$format
  if (is.null(format)) not_document("it lacks the member \"format\"")
  if (!is.character(format) || !identical(format, json_format_name)) {
    not_document(sprintf("its format is %s, not \"%s\"",
                         if (is.character(format)) encodeString(format, quote = "\"")
                         else json_kind(format), json_format_name))
  }
  version <- doc$version
  if (is.null(version)) not_document("it lacks the member \"version\"")
  if (!is.integer(version)) bad_member("version", "an integer", version)
  if (version > json_format_version) {
    not_document(sprintf(paste0(
      "its version is %d, newer than the version %d this Tolvane reads; ",
      "update Tolvane to read it"), version, json_format_version))
  }
  if (version < 1L) {
    not_document(sprintf("its version is %d; versions start at 1", version))
  }
  wanted <- json_members[[version]]
  missing <- setdiff(wanted, names(doc))
  if (length(missing)) {
    not_document(sprintf("it lacks the member%s %s", if (length(missing) > 1L) "s" else "",
                         quoted_list(missing)))
  }
  other <- setdiff(names(doc), wanted)
  if (length(other)) {
    not_document(sprintf("it has the unknown member%s %s for version %d",
                         if (length(other) > 1L) "s" else "",
                         quoted_list(other), version))
  }
  for (member in setdiff(wanted, json_members[[1L]])) {
    v <- doc[[member]]
    if (!is.null(v) && !is.character(v)) bad_member(member, "a string or null", v)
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
                         quoted_list(missing)))
  }
  vectors <- json_vector_fields()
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
  if (!record_shape_ok(out)) {
    p <- record_problems(out)
    p <- p[p$shape, , drop = FALSE]
    not_document(describe_problem(p$field[[1L]], p$problem[[1L]], "record"))
  }
  out
}

decode_log <- function(l) {
  if (!is_json_array(l)) bad_member("log", "an array of entries", l)
  n <- length(l)
  if (n == 0L) return(list())
  n_fields <- length(entry_fields)
  # The members of all entries in one list, field by field (unlist() keeps
  # the nulls of a list's lists).
  flat <- unlist(entries_in_order(l), recursive = FALSE, use.names = FALSE)
  member <- function(k) seq.int(k, by = n_fields, length.out = n)
  for (k in seq_len(n_fields)) {
    flat[member(k)] <- if (entry_field_table$kind[[k]] == "params") {
      decode_values(flat[member(k)], 1L, function(i) sprintf("log[[%d]]$params", i))
    } else {
      decode_entry_member(flat[member(k)], k)
    }
  }
  names(flat) <- rep.int(entry_fields, n)
  log <- split_into(flat, rep(seq_len(n), each = n_fields), n)
  # What is read is held to the same rule as what is written. The decoder
  # makes values of the kinds the parameters may hold, from text the parser
  # checked; the entries' own rule (counts, the reserved member) is the
  # checker's.
  ok <- entries_ok(log, params = FALSE)
  if (!all(ok)) {
    i <- which(!ok)[[1L]]
    path <- sprintf("log[[%d]]", i)
    found <- entry_problems(log[[i]], path)
    not_document(entry_problem_text(found$field[[1L]], found$problem[[1L]], path))
  }
  log
}

# The entries of a parsed log as objects of the five members in their
# order, whatever order the document gave them in.
entries_in_order <- function(l) {
  in_order <- vapply(l, is.list, NA) & lengths(l) == length(entry_fields)
  if (all(in_order) && identical(unlist(lapply(l, names), use.names = FALSE),
                                 rep(entry_fields, length(l)))) {
    return(l)
  }
  for (i in seq_along(l)) {
    e <- l[[i]]
    path <- sprintf("log[[%d]]", i)
    if (!is_json_object(e)) bad_member(path, "an object", e)
    check_keys(e, path)
    if (!setequal(names(e), entry_fields)) {
      not_document(sprintf("`%s` must have the members %s, not %s", path,
                           quoted_list(entry_fields), quoted_list(names(e))))
    }
    l[[i]] <- e[entry_fields]
  }
  l
}

# The JSON of each entry kind but params: what it must be, and the value
# that null stands for (NULL where null is not allowed).
json_entry_kinds <- list(
  string = list(is = is.character, what = "a string", null = NULL),
  time = list(is = is.character, what = "a string or null", null = NA_character_),
  count = list(is = is.integer, what = "an integer within R's range or null",
               null = NA_integer_))

# Member `k` of every entry, checked against its kind, with null as NA.
decode_entry_member <- function(values, k) {
  kind_name <- entry_field_table$kind[[k]]
  kind <- json_entry_kinds[[kind_name]]
  ok <- vapply(values, kind$is, NA, USE.NAMES = FALSE) & lengths(values) == 1L
  if (!all(ok)) {
    is_null <- vapply(values, is.null, NA, USE.NAMES = FALSE)
    if (is.null(kind$null)) is_null[] <- FALSE
    if (!all(ok | is_null)) {
      i <- which(!(ok | is_null))[[1L]]
      bad_member(sprintf("log[[%d]]$%s", i, entry_fields[[k]]), kind$what,
                 values[[i]])
    }
    values[is_null] <- list(kind$null)
  }
  if (kind_name == "time") {
    x <- unlist(values, use.names = FALSE)
    bad <- which(!log_time_ok(x))
    if (length(bad)) {
      not_document(log_time_problem(sprintf("log[[%d]]$time", bad[[1L]]),
                                    x[[bad[[1L]]]]))
    }
  }
  values
}

# Whether each of `x` (strings) is NA or a time as the log writes it, the
# text of as.character(Sys.time()): "YYYY-MM-DD HH:MM:SS", with fractional
# seconds when there are any, or the date alone at midnight; a real date
# of the calendar and a time of the day. Anything else ("yesterday", ISO
# 8601 text with a "T" or an offset) is no time that the log's readers can
# place, so the JSON writer and reader refuse it alike.
log_time_ok <- function(x) {
  ok <- is.na(x)
  form <- which(!ok)
  form <- form[grepl(paste0("^[0-9]{4}-[0-9]{2}-[0-9]{2}",
                            "( [0-9]{2}:[0-9]{2}:[0-9]{2}([.][0-9]+)?)?$"),
                     x[form], perl = TRUE)]
  if (!length(form)) return(ok)
  t <- x[form]
  digits <- function(from) as.integer(substr(t, from, from + 1L))
  year <- as.integer(substr(t, 1L, 4L))
  month <- digits(6L)
  leap <- year %% 4L == 0L & (year %% 100L != 0L | year %% 400L == 0L)
  month_days <- c(31L, 28L, 31L, 30L, 31L, 30L, 31L, 31L, 30L, 31L, 30L, 31L)
  days <- month_days[pmin(pmax(month, 1L), 12L)] + (month == 2L & leap)
  clock <- nchar(t) > 10L
  ok[form] <- month >= 1L & month <= 12L & digits(9L) >= 1L & digits(9L) <= days &
    (!clock | (digits(12L) <= 23L & digits(15L) <= 59L & digits(18L) <= 59L))
  ok
}

log_time_problem <- function(path, time) {
  sprintf(paste0(
    "`%s` is %s, which is not a time as the log writes it: ",
    "\"YYYY-MM-DD HH:MM:SS\" (seconds may have a fraction), or the date ",
    "alone at midnight, on the local clock without a \"T\" or an offset"),
    path, encodeString(time, quote = "\""))
}

split_into <- function(x, group, n) {
  f <- structure(group, levels = as.character(seq_len(n)), class = "factor")
  unname(split(x, f))
}

# Stops the reading at the parameter value `path` names (a path, or a
# function that gives it) with why it cannot be read.
cannot_decode <- function(path, why) {
  if (is.function(path)) path <- path()
  not_document(sprintf("`%s` %s", path, why))
}

# Parameter values from their parsed JSON, all values of one level (`depth`)
# at once: scalars are kept as they are, plain arrays turned into vectors
# and the elements of objects decoded together a level down, so that a log
# of many entries costs a few vectorised passes per level rather than
# several calls per value. where(i) gives the path of values[[i]], for the
# message of a value that cannot be read.
decode_values <- function(values, depth, where) {
  at <- which(vapply(values, is.list, NA, USE.NAMES = FALSE))
  if (!length(at)) return(values)
  if (depth > params_max_depth) {
    cannot_decode(where(at[[1L]]), sprintf("nests more than %d deep", params_max_depth))
  }
  lists <- values[at]
  keys <- lapply(lists, names)
  # An array has no names; only an empty list may be either ([] or {}).
  is_array <- lengths(keys) == 0L
  empty <- which(is_array & lengths(lists) == 0L)
  is_array[empty] <- vapply(keys[empty], is.null, NA)
  # {} is a list without names, as a step without parameters has
  values[at[empty[!is_array[empty]]]] <- list(list())
  arrays <- which(is_array)
  if (length(arrays)) {
    values[at[arrays]] <- decode_arrays(lists[arrays], function(i) where(at[arrays[[i]]]))
  }
  objects <- which(!is_array & lengths(lists) > 0L)
  if (length(objects)) {
    values[at[objects]] <- decode_objects(lists[objects], keys[objects], depth,
                                          function(i) where(at[objects[[i]]]))
  }
  values
}

# decode_values() of parsed objects (not empty) whose names are `keys`:
# tagged ones by decode_tagged_values(), the elements of the others a level
# down, all together.
decode_objects <- function(objects, keys, depth, where) {
  n_keys <- lengths(keys)
  all_keys <- unlist(keys, use.names = FALSE)
  owner <- rep.int(seq_along(objects), n_keys)
  tagged <- logical(length(objects))
  tagged[owner[all_keys == "$type"]] <- TRUE
  tag <- which(tagged)
  if (length(tag)) {
    objects[tag] <- decode_tagged_values(objects[tag], depth, function(i) where(tag[[i]]))
  }
  plain <- which(!tagged)
  if (!length(plain)) return(objects)
  in_plain <- !tagged[owner]
  plain_keys <- all_keys[in_plain]
  bad <- !nzchar(plain_keys) |
    duplicated(owner[in_plain] * (length(all_keys) + 1) + match(plain_keys, plain_keys))
  if (any(bad)) {
    i <- owner[in_plain][which(bad)[[1L]]]
    cannot_decode(where(i), if (anyDuplicated(keys[[i]])) {
      "has a member name more than once"
    } else "has a member with an empty name")
  }
  children <- unlist(unname(objects[plain]), recursive = FALSE, use.names = FALSE)
  nested <- which(vapply(children, is.list, NA, USE.NAMES = FALSE))
  if (!length(nested)) return(objects)
  holder <- rep.int(seq_along(plain), n_keys[plain])
  children[nested] <- decode_values(children[nested], depth + 1L, function(j) {
    element_path(where(plain[[holder[[nested[[j]]]]]]), plain_keys, nested[[j]])
  })
  # The objects that hold a nested child, rebuilt from their children.
  names(children) <- plain_keys
  changed <- unique(holder[nested])
  objects[plain[changed]] <- split_into(children, holder, length(plain))[changed]
  objects
}

# decode_array() of many plain arrays: an array whose elements are all
# scalars of the type of its first one is those elements unlisted, one
# unlist() per type; the others (those holding nulls, arrays or objects, or
# mixing integers and decimal numbers) go through decode_array().
decode_arrays <- function(arrays, where) {
  len <- lengths(arrays)
  if (any(len == 0L)) decode_array(list(), where(which(len == 0L)[[1L]]))
  elements <- unlist(arrays, recursive = FALSE, use.names = FALSE)
  id <- rep.int(seq_along(arrays), len)
  first <- vapply(elements[cumsum(len) - len + 1L], typeof, "")
  # A null or an empty array or object has length 0; the others that are
  # not scalars are found below.
  first[id[lengths(elements) != 1L]] <- ""
  out <- vector("list", length(arrays))
  simple <- logical(length(arrays))
  for (type in intersect(params_atomic_types, first)) {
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
  other <- which(!simple)
  out[other] <- lapply(other, function(i) decode_array(arrays[[i]], function() where(i)))
  out
}

json_is_type <- list(logical = is.logical, integer = is.integer,
                     double = is.double, character = is.character)

# The classes of the parsed JSON scalars that unlist() turns into each type.
json_lower_classes <- list(logical = character(), integer = "logical",
                           double = c("logical", "integer"),
                           character = c("logical", "integer", "numeric"))

# Many tagged values decoded: those of an atomic type with no
# values and no names (an empty vector, the commonest tagged value) are made
# directly, the others one by one.
decode_tagged_values <- function(tagged, depth, where) {
  types <- lapply(tagged, .subset2, "$type")
  values <- lapply(tagged, .subset2, "values")
  # Vectors without names whose values are of their type or null, grouped
  # by type; the rest one by one.
  type <- rep("", length(tagged))
  simple <- lengths(tagged) == 2L & vapply(types, is.character, NA) &
    lengths(types) == 1L & vapply(values, is.list, NA)
  type[simple] <- unlist(types[simple], use.names = FALSE)
  simple <- simple & type %in% params_atomic_types &
    vapply(lapply(values, names), is.null, NA)
  out <- vector("list", length(tagged))
  for (t in intersect(params_atomic_types, type[simple])) {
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
  other <- which(!simple)
  out[other] <- lapply(other, function(i) decode_tagged(tagged[[i]], depth, function() where(i)))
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
  if (!is.character(type) || !(type %in% c(params_atomic_types, "list"))) {
    cannot_decode(path, paste0(
      "has a \"$type\" that is not one of \"logical\", \"integer\", ",
      "\"double\", \"character\" and \"list\""))
  }
  values <- v[["values"]]
  if (!is_json_array(values)) cannot_decode(path, "has \"values\" that is not an array")
  out <- if (type == "list") {
    decode_values(values, depth + 1L, function(i) {
      element_path(paste0(if (is.function(path)) path() else path, "$values"), NULL, i)
    })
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
